/*
 * Plays the browser side of a debugging connection for tests, on a loopback port chosen by the
 * system. One I/O thread accepts connections, answers the HTTP discovery paths with bodies the
 * test sets, and upgrades WebSocket requests into a command channel. Each WebSocket message is
 * recorded, then handed to the script registered for its method or to the fallback, which answers
 * through PeerLink by queueing frames back onto the I/O thread. Test threads read the recorded
 * state under one mutex and block on one condition variable that is notified after each change,
 * while a tapped stream keeps the client's raw bytes so frames() can reparse them.
 */
#include "support/devtools_peer.hpp"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/run_log.hpp"

namespace zelkora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Yields "" when "method" is missing or not a string, so unparsed messages and replies from the
// client look up the "" key in the script map.
std::string methodOf(const json::object& msg) {
    const json::value* m = msg.if_contains("method");
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The top level is searched first, then "params", so a top-level key shadows a parameter of the
// same name; for example {"params":{"expression":"self"}} gives "self". Anything absent or not a
// string gives "".
std::string paramOf(const json::object& msg, std::string_view key) {
    const json::value* v = msg.if_contains(key);
    if (!v) {
        const json::value* p = msg.if_contains("params");
        if (p && p->is_object()) v = p->get_object().if_contains(key);
    }
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The tree is #document (1) holding HTML (2), which holds HEAD (3) and BODY (4); each nodeId
// equals its backendNodeId, and each childNodeCount matches the children listed.
json::object BrowserModel::defaultDocument() {
    return json::parse(R"({"nodeId":1,"backendNodeId":1,"nodeType":9,"nodeName":"#document",
        "localName":"","nodeValue":"","childNodeCount":1,"documentURL":"about:blank",
        "children":[{"nodeId":2,"parentId":1,"backendNodeId":2,"nodeType":1,"nodeName":"HTML",
          "localName":"html","nodeValue":"","childNodeCount":2,"attributes":["lang","en"],
          "children":[
            {"nodeId":3,"parentId":2,"backendNodeId":3,"nodeType":1,"nodeName":"HEAD",
             "localName":"head","nodeValue":"","childNodeCount":0,"attributes":[]},
            {"nodeId":4,"parentId":2,"backendNodeId":4,"nodeType":1,"nodeName":"BODY",
             "localName":"body","nodeValue":"","childNodeCount":0,"attributes":["id","main"]}]}]})")
        .as_object();
}

namespace {

// A TCP stream that hands every byte it reads to a tap before the reader sees it, so the peer
// can look at the client's frames as they were on the wire.
class TapStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;
    using Tap = std::function<void(const char*, std::size_t)>;

    TapStream(tcp::socket socket, Tap tap) : next_(std::move(socket)), tap_(std::move(tap)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& next() { return next_; }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                           beast::error_code ec, std::size_t n) mutable {
            // Only the first n bytes of the buffer sequence were filled, so the loop taps exactly
            // n bytes in buffer order: n = 10 over buffers of 6 and 8 taps 6, then 4. The tap runs
            // before the handler, so the bytes are recorded before the reader parses them.
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers);
                 left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
                asio::mutable_buffer b(*it);
                const std::size_t take = std::min(left, b.size());
                tap_(static_cast<const char*>(b.data()), take);
                left -= take;
            }
            std::move(h)(ec, n);
        });
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        // Writes go straight to the socket untapped, so only bytes from the client end up in the
        // record.
        next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    beast::tcp_stream next_;
    Tap tap_;
};

// websocket::stream finds these three functions by argument-dependent lookup when its next layer
// is TapStream; each forwards to the underlying socket.
void teardown(beast::role_type role, TapStream& s, beast::error_code& ec) {
    websocket::teardown(role, s.next().socket(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TapStream& s, Handler&& handler) {
    websocket::async_teardown(role, s.next().socket(), std::forward<Handler>(handler));
}

void beast_close_socket(TapStream& s) {
    beast::error_code ignored;
    s.next().socket().close(ignored);
}

}  // namespace

struct DevToolsPeer::Impl {
    struct Conn;

    // A concurrency hint of 1 matches the single thread that runs this context, and Conn's outbox,
    // writing and current depend on every handler running on that thread.
    asio::io_context io{1};
    // Keeps run() from returning while nothing is pending; the destructor resets it so the thread
    // can finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    // Guarded by mutex.
    std::string targetListBody = "[]";
    unsigned targetListStatus = 200;
    std::string versionBody;
    unsigned versionStatus = 200;
    bool versionSilent = false;
    // The transparent comparator lets find() take any string-like key without building a
    // std::string.
    std::map<std::string, Script, std::less<>> scripts;
    Script fallback;
    std::vector<json::object> received;
    std::vector<HttpRequestRecord> requests;
    // Every accepted connection stays here until the peer is destroyed, ended or not, so frames()
    // and connectionCount() still see closed ones.
    std::vector<std::shared_ptr<Conn>> conns;
    std::shared_ptr<Conn> lastWebSocket;

    BrowserModel model;

    struct Out {
        // Drop goes through the same queue as frames, so it closes the socket only after the
        // writes queued before it have finished.
        enum Kind { Text, Binary, Ping, Close, Drop } kind;
        std::string data;
    };

    // Serves one accepted socket: it reads a single HTTP request, then either answers it and
    // closes, or upgrades and loops over messages. Every pending handler holds a shared_ptr to it,
    // and conns holds one more.
    struct Conn : PeerLink, std::enable_shared_from_this<Conn> {
        Impl& peer;
        websocket::stream<TapStream> ws;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        bool isWebSocket = false;
        // Set on the I/O thread and read by test threads through closed() and waitClosed(), hence
        // atomic.
        std::atomic<bool> ended{false};

        // Guarded by peer.mutex: the raw bytes read and where the WebSocket frames begin.
        std::string raw;
        // Offset in raw where WebSocket bytes begin; it stays npos on plain HTTP connections,
        // which frames() skips.
        std::size_t framesFrom = std::string::npos;

        // I/O thread only.
        std::deque<Out> outbox;
        bool writing = false;
        // Owns the payload being written, since asio::buffer only refers to it and the bytes must
        // outlive async_write.
        std::string current;

        Conn(Impl& p, tcp::socket socket)
            : peer(p), ws(std::move(socket), [this](const char* data, std::size_t n) {
                  // Test threads read raw through frames(), so the append takes the peer mutex.
                  std::lock_guard lock(peer.mutex);
                  raw.append(data, n);
              }) {}

        void start() {
            // Reading through the TapStream records the request bytes; buffer may end up holding
            // bytes read past the request head.
            http::async_read(ws.next_layer(), buffer, request,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->onRequest(ec);
                             });
        }

        void onRequest(beast::error_code ec) {
            if (ec) return finish();
            if (websocket::is_upgrade(request)) {
                {
                    std::lock_guard lock(peer.mutex);
                    isWebSocket = true;
                    // raw holds every byte read so far, and buffer still holds the ones past the
                    // request, so subtracting them marks where frames start: 300 bytes read with
                    // 20 left in buffer gives 280.
                    framesFrom = raw.size() - buffer.size();
                    peer.lastWebSocket = shared_from_this();
                }
                peer.cv.notify_all();
                // Each outgoing message goes out as one frame, and incoming messages may reach 512
                // MiB (536,870,912 bytes).
                ws.auto_fragment(false);
                ws.read_message_max(512u * 1024 * 1024);
                ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
                    if (ec) return self->finish();
                    self->readNext();
                });
                return;
            }
            serveHttp();
        }

        void serveHttp() {
            const std::string target(request.target());
            auto res = std::make_shared<http::response<http::string_body>>();
            res->version(11);
            res->set(http::field::content_type, "application/json; charset=UTF-8");
            // Each HTTP connection answers a single request and then closes.
            res->keep_alive(false);
            {
                std::lock_guard lock(peer.mutex);
                // Every HTTP request is recorded with its Host header, unknown paths and
                // unanswered version requests included.
                peer.requests.push_back({target, std::string(request[http::field::host])});
                if (target == "/json/version") {
                    if (peer.versionSilent) return;  // read, never answered; kept open
                    res->result(peer.versionStatus);
                    res->body() = peer.versionBody;
                } else if (target == "/json" || target == "/json/list") {
                    res->result(peer.targetListStatus);
                    res->body() = peer.targetListBody;
                } else {
                    res->result(http::status::not_found);
                    res->body() = "not found";
                }
            }
            // Notifying after the lock is released lets woken waiters take the mutex at once.
            peer.cv.notify_all();
            res->prepare_payload();
            http::async_write(ws.next_layer(), *res,
                              [self = shared_from_this(), res](beast::error_code, std::size_t) {
                                  beast::error_code ignored;
                                  self->ws.next_layer().next().socket().shutdown(
                                      tcp::socket::shutdown_send, ignored);
                                  self->finish();
                              });
        }

        void readNext() {
            // async_read appends to the buffer, so without this each message would carry the bytes
            // of the one before.
            buffer.consume(buffer.size());
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->onMessage(ec);
            });
        }

        void onMessage(beast::error_code ec) {
            if (ec) return finish();
            const std::string text = beast::buffers_to_string(buffer.data());
            json::error_code jec;
            json::value v = json::parse(text, jec);
            json::object msg;
            // Text that is not a JSON object is kept as {"raw": text}, so received() still holds
            // one entry per message.
            if (!jec && v.is_object())
                msg = std::move(v.get_object());
            else
                msg["raw"] = text;
            Script script;
            {
                std::lock_guard lock(peer.mutex);
                peer.received.push_back(msg);
                const std::string method = methodOf(msg);
                // The script is copied under the lock and run after it is released, so a script
                // may call back into the peer without deadlocking.
                if (auto it = peer.scripts.find(method); it != peer.scripts.end())
                    script = it->second;
                else
                    script = peer.fallback;
            }
            peer.cv.notify_all();
            // Only messages with an "id" get an answer; others are just recorded. Answers are
            // posted, so they go out after this handler returns.
            if (script && msg.contains("id")) script(msg, *this);
            readNext();
        }

        void finish() {
            // Error paths, Drop and the destructor may each call this, and the exchange makes
            // every call after the first do nothing.
            if (ended.exchange(true)) return;
            beast::error_code ignored;
            ws.next_layer().next().socket().close(ignored);
            // Queued frames are dropped; later posts see ended and discard theirs.
            outbox.clear();
            { std::lock_guard lock(peer.mutex); }
            peer.cv.notify_all();
        }

        // ---- Writing, on the I/O thread ----
        void queue(Out out) {
            // Any thread may call PeerLink; posting moves the work onto the I/O thread, where the
            // writing flag keeps only one write outstanding, as a websocket stream requires.
            asio::post(peer.io, [self = shared_from_this(), out = std::move(out)]() mutable {
                if (self->ended) return;
                self->outbox.push_back(std::move(out));
                if (!self->writing) self->writeNext();
            });
        }

        void writeNext() {
            // Clearing writing on an empty queue lets the next queue() start the chain again.
            if (outbox.empty() || ended) {
                writing = false;
                return;
            }
            writing = true;
            Out out = std::move(outbox.front());
            outbox.pop_front();
            // The defaulted size lets one continuation serve writes, which report a size, and
            // pings or closes, which do not.
            auto next = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
                if (ec) return self->finish();
                self->writeNext();
            };
            switch (out.kind) {
                case Out::Text:
                case Out::Binary:
                    current = std::move(out.data);
                    // Sets the opcode used by the next message written.
                    ws.text(out.kind == Out::Text);
                    ws.async_write(asio::buffer(current), next);
                    break;
                case Out::Ping:
                    ws.async_ping({}, [next](beast::error_code ec) mutable { next(ec); });
                    break;
                case Out::Close:
                    ws.async_close(websocket::close_code::normal,
                                   [next](beast::error_code ec) mutable { next(ec); });
                    break;
                case Out::Drop:
                    // finish() closes the socket, so the chain stops here and any frames queued
                    // behind the Drop are discarded.
                    finish();
                    writing = false;
                    break;
            }
        }

        // ---- PeerLink ----
        static json::object envelope(const json::object& cmd) {
            json::object o;
            // Copying the command's id pairs the reply with it; a command without an id gets a
            // reply without one.
            if (const json::value* id = cmd.if_contains("id")) o["id"] = *id;
            return o;
        }
        static void addSession(json::object& o, const json::object& cmd) {
            if (const json::value* s = cmd.if_contains("sessionId")) o["sessionId"] = *s;
        }

        // Builds, for example, {"id":7,"result":{...},"sessionId":"S"} when the command carried
        // sessionId "S".
        void reply(const json::object& cmd, json::object result) override {
            json::object o = envelope(cmd);
            o["result"] = std::move(result);
            addSession(o, cmd);
            sendText(json::serialize(o));
        }
        void replyError(const json::object& cmd, std::int64_t code, std::string message) override {
            json::object o = envelope(cmd);
            o["error"] = json::object{{"code", code}, {"message", std::move(message)}};
            addSession(o, cmd);
            sendText(json::serialize(o));
        }
        void event(std::string method, json::object params, std::string sessionId) override {
            json::object o{{"method", std::move(method)}, {"params", std::move(params)}};
            // An empty sessionId leaves the event at browser level.
            if (!sessionId.empty()) o["sessionId"] = std::move(sessionId);
            sendText(json::serialize(o));
        }
        void sendText(std::string text) override { queue({Out::Text, std::move(text)}); }
        void sendBinary(std::string bytes) override { queue({Out::Binary, std::move(bytes)}); }
        void sendPing() override { queue({Out::Ping, {}}); }
        void sendClose() override { queue({Out::Close, {}}); }
        void drop() override { queue({Out::Drop, {}}); }
        bool closed() const override { return ended; }
    };

    void accept() {
        // Each completion re-arms the accept, and an error ends the chain, which happens once the
        // destructor closes the acceptor.
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);  // as a browser answers: at once
            auto conn = std::make_shared<Conn>(*this, std::move(socket));
            {
                std::lock_guard lock(mutex);
                // The connection is registered before start(), so it is listed before any of its
                // handlers can run.
                conns.push_back(conn);
            }
            conn->start();
            accept();
        });
    }
};

DevToolsPeer::DevToolsPeer() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    // Port 0 lets the system pick a free port, which is read back after listen().
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    d.acceptor.open(ep.protocol());
    d.acceptor.set_option(asio::socket_base::reuse_address(true));
    d.acceptor.bind(ep);
    d.acceptor.listen();
    d.port = d.acceptor.local_endpoint().port();
    // Built only once the port is known, because the body embeds the WebSocket URL.
    d.versionBody = json::serialize(
        json::object{{"Browser", "Peer"}, {"webSocketDebuggerUrl", webSocketURL()}});
    // The fallback holds a reference to model, which lives in Impl for as long as the peer does.
    d.fallback = simpleBrowser(d.model);
    d.work.emplace(d.io.get_executor());
    d.accept();
    // The thread refers to d, which outlives it because the destructor joins before impl_ is
    // released.
    d.thread = std::thread([&d] { d.io.run(); });
}

DevToolsPeer::~DevToolsPeer() {
    Impl& d = *impl_;
    // Shutdown runs on the I/O thread so it does not race handlers: closing the acceptor ends the
    // accept chain, finishing each connection fails its pending reads, and dropping the work guard
    // lets run() return once they drain.
    asio::post(d.io, [&d] {
        beast::error_code ignored;
        d.acceptor.close(ignored);
        std::vector<std::shared_ptr<Impl::Conn>> conns;
        {
            std::lock_guard lock(d.mutex);
            conns = d.conns;
        }
        for (auto& c : conns) c->finish();
        d.work.reset();
    });
    d.thread.join();
    // Handlers that never ran still hold their connections; break the cycles.
    std::lock_guard lock(d.mutex);
    d.conns.clear();
    d.lastWebSocket.reset();
}

std::uint16_t DevToolsPeer::port() const {
    return impl_->port;
}
std::string DevToolsPeer::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port());
}
std::string DevToolsPeer::webSocketURL() const {
    // onRequest upgrades whatever target the client asks for, so this path is only what the
    // version body advertises.
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/peer";
}

// The new body and status are served to the next HTTP request that reaches the peer.
void DevToolsPeer::setTargetList(std::string body, unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->targetListBody = std::move(body);
    impl_->targetListStatus = status;
}

// Replaces the version body built in the constructor.
void DevToolsPeer::setVersion(std::string body, unsigned status) {
    std::lock_guard lock(impl_->mutex);
    impl_->versionBody = std::move(body);
    impl_->versionStatus = status;
}

// While set, /json/version requests are recorded but never answered, and their sockets stay open.
void DevToolsPeer::setVersionSilent(bool silent) {
    std::lock_guard lock(impl_->mutex);
    impl_->versionSilent = silent;
}

// A copy is returned, so the caller can inspect it while the I/O thread keeps appending.
std::vector<HttpRequestRecord> DevToolsPeer::httpRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Replaces any script already set for the method; the key "" matches messages that lack a string
// method.
void DevToolsPeer::on(std::string method, Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(method)] = std::move(script);
}

void DevToolsPeer::setFallback(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(script);
}

BrowserModel& DevToolsPeer::browser() {
    return impl_->model;
}

// Answers a few target, runtime, page and DOM commands from the model's fields and gives every
// other command a reply with PeerLink's default result. The model is captured by reference and has
// to outlive the script.
Script DevToolsPeer::simpleBrowser(BrowserModel& model) {
    return [&model](const json::object& cmd, PeerLink& link) {
        const std::string method = methodOf(cmd);
        if (method == "Target.createTarget") {
            link.reply(cmd, {{"targetId", model.newTargetId}});
        } else if (method == "Target.attachToTarget") {
            link.reply(cmd, {{"sessionId", model.sessionId}});
        } else if (method == "Target.closeTarget") {
            link.reply(cmd, {{"success", true}});
        } else if (method == "Runtime.evaluate" && paramOf(cmd, "expression") == "self") {
            link.reply(cmd, {{"result", json::object{{"type", "object"},
                                                     {"className", model.className},
                                                     {"description", model.className},
                                                     {"objectId", "self-1"}}}});
        } else if (method == "Page.getFrameTree") {
            link.reply(cmd, {{"frameTree",
                              json::object{{"frame", json::object{{"id", model.frameId},
                                                                  {"loaderId", "LOADER-0"},
                                                                  {"url", "about:blank"},
                                                                  {"mimeType", "text/html"}}}}}});
        } else if (method == "DOM.getDocument") {
            link.reply(cmd, {{"root", model.document}});
        } else {
            link.reply(cmd);
        }
    };
}

std::vector<json::object> DevToolsPeer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Messages come in arrival order, and "" stands for those without a string method; received()
// takes the lock, so this does not.
std::vector<std::string> DevToolsPeer::methods() const {
    std::vector<std::string> out;
    for (const auto& m : received()) out.push_back(methodOf(m));
    return out;
}

// Walks each WebSocket connection's raw bytes from framesFrom. Byte 0 holds FIN (0x80) and the
// opcode (low four bits); byte 1 holds the mask bit and a 7-bit length, where 126 and 127 announce
// 2- and 8-byte lengths, and a masked frame adds a 4-byte key. For example 0x81 0xFE 0x01 0x00 is
// a final text frame of 256 bytes behind an 8-byte header.
std::vector<FrameInfo> DevToolsPeer::frames() const {
    std::vector<FrameInfo> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& c : impl_->conns) {
        if (c->framesFrom == std::string::npos) continue;
        const std::string& raw = c->raw;
        std::size_t pos = c->framesFrom;
        while (pos + 2 <= raw.size()) {
            const auto b0 = static_cast<unsigned char>(raw[pos]);
            const auto b1 = static_cast<unsigned char>(raw[pos + 1]);
            std::uint64_t len = b1 & 0x7F;
            std::size_t header = 2;
            if (len == 126) {
                if (pos + 4 > raw.size()) break;
                len = (std::uint64_t(static_cast<unsigned char>(raw[pos + 2])) << 8) |
                      static_cast<unsigned char>(raw[pos + 3]);
                header = 4;
            } else if (len == 127) {
                if (pos + 10 > raw.size()) break;
                len = 0;
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | static_cast<unsigned char>(raw[pos + 2 + i]);
                header = 10;
            }
            if (b1 & 0x80) header += 4;
            // A frame still arriving is not reported; parsing stops there.
            if (pos + header + len > raw.size()) break;
            out.push_back({(b0 & 0x80) != 0, b0 & 0x0F, len});
            pos += header + len;
        }
    }
    return out;
}

std::optional<json::object> DevToolsPeer::waitFor(
    const std::function<bool(const json::object&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::size_t checked = 0;
    std::optional<json::object> found;
    // The predicate resumes at checked, so each message is tested only once across wakeups, and
    // messages received before the call also count. found stays empty on timeout.
    impl_->cv.wait_for(lock, timeout, [&] {
        for (; checked < impl_->received.size(); ++checked)
            if (pred(impl_->received[checked])) {
                found = impl_->received[checked];
                return true;
            }
        return false;
    });
    return found;
}

std::optional<json::object> DevToolsPeer::waitForMethod(std::string_view method,
                                                        std::chrono::milliseconds timeout) const {
    return waitFor([&](const json::object& m) { return methodOf(m) == method; }, timeout);
}

bool DevToolsPeer::waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Holds once every upgraded connection has ended, and also when there are none; plain HTTP
    // connections are ignored.
    return impl_->cv.wait_for(lock, timeout, [&] {
        for (const auto& c : impl_->conns)
            if (c->isWebSocket && !c->ended) return false;
        return true;
    });
}

bool DevToolsPeer::announceContext(session::Session& session,
                                   std::chrono::milliseconds timeout) {
    // Waiting for a link and the polling loop each get the full timeout, so this can take close to
    // twice the timeout.
    auto l = link(timeout);
    if (!l) return false;
    // Announces context 1 in the model's frame on the model's session, then waits until the
    // session reports a context id.
    l->event("Runtime.executionContextCreated",
             {{"context",
               json::object{{"id", 1}, {"auxData", json::object{{"frameId", browser().frameId}}}}}},
             browser().sessionId);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!session.pageState().current().contextId) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        (void)session.waitPageChange(session.pageState().version(), std::min(deadline, now + 50ms));
    }
    return true;
}

std::shared_ptr<PeerLink> DevToolsPeer::link(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Gives the most recent upgraded connection even when it has ended, and null if none upgraded
    // in time.
    impl_->cv.wait_for(lock, timeout, [&] { return impl_->lastWebSocket != nullptr; });
    return impl_->lastWebSocket;
}

std::size_t DevToolsPeer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    // Counts every connection that upgraded, ended ones included.
    for (const auto& c : impl_->conns) n += c->isWebSocket ? 1 : 0;
    return n;
}

// std::tmpfile makes an unnamed file that is removed when closed.
RunLogCapture::RunLogCapture() : file_(std::tmpfile()) {
    runlog::redirect(file_);
}

RunLogCapture::~RunLogCapture() {
    // Redirecting away before closing keeps the run log from writing to a closed file.
    runlog::redirect(nullptr);
    if (file_) std::fclose(file_);
}

std::string RunLogCapture::text() const {
    if (!file_) return {};
    std::fflush(file_);  // the run log flushes every line; this is for lines written here
    std::string out;
    // Opening the descriptor again through /proc gives a separate read position starting at 0 and
    // leaves the writer's position alone; this path exists only on Linux.
    std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(fileno(file_))).c_str(), "r");
    if (!f) return {};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

std::vector<std::string> RunLogCapture::lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        start = end + 1;
        // "YYYY/MM/DD hh:mm:ss " is 20 characters.
        if (line.size() > 20) out.push_back(line.substr(20));
    }
    return out;
}

bool RunLogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A match is tested before the deadline, so even a zero timeout checks once; after that
        // the log is polled every 10 ms.
        if (contains(part)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace zelkora::testing
