// The connection to the browser: the one I/O thread that reads the browser's frames in arrival
// order, the writing of each command by the thread that issues it, the command counter and the
// reply slots, and the routing of the tab's messages by session ID. The opening lives in
// connection_open.cpp, the frames in websocket.cpp, the decoding of a message in
// message_decode.cpp.
#include "session/connection.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/run_log.hpp"
#include "common/text.hpp"
#include "session/connection_open.hpp"
#include "session/websocket.hpp"

namespace zelkora::session {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- Connection ----

namespace {

bool validUtf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = text::decodeUtf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string jsonText(std::string_view s) {
    return json::serialize(json::string(s));
}

}  // namespace

struct Connection::Impl {
    // One command's reply: waited for by one caller (woken alone, through its own condition) or
    // handed to its `done` on the I/O thread.
    struct Slot {
        std::string sessionID;  // the session the command was sent to, empty for the browser
        std::string method;
        std::chrono::milliseconds limit{0};
        std::optional<Result<json::object>> outcome;  // set once
        std::condition_variable cv;
        Done done;                                  // a callLater's, else empty
        std::unique_ptr<asio::steady_timer> timer;  // a callLater's limit (I/O thread only)
    };

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    tcp::socket socket{io};
    websocket::FrameReader reader{512u * 1024 * 1024};
    std::string url;
    ClosedHandler closed;  // I/O thread only

    // Guarded by mutex: the counter, the reply slots, the lost mark.
    mutable std::mutex mutex;
    std::int64_t counter = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<Slot>> pending;
    bool lost = false;

    // Guarded by writeMutex, which is taken before `mutex` and never after it: the writing of the
    // socket (a command is written by the thread that issues it), its closing, and the frame and
    // the masks of the writer.
    std::mutex writeMutex;
    std::string frame;
    std::mt19937 masks{std::random_device{}()};

    std::mutex sessionsMutex;
    std::unordered_map<std::string, std::shared_ptr<SessionSink>> sessions;

    bool stopped = false;

    // ---- I/O thread ----

    void doRead() {
        const auto room = reader.space();
        socket.async_read_some(
            asio::buffer(room.data, room.size),
            [this](boost::system::error_code ec, std::size_t n) { onRead(ec, n); });
    }

    void onRead(boost::system::error_code ec, std::size_t n) {
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::connection_reset)
                return lose("the browser closed the connection");
            return lose("reading from the browser failed: " + ec.message());
        }
        reader.commit(n);
        for (;;) {
            auto item = reader.next();
            if (item.kind == websocket::FrameReader::Item::More) break;
            if (item.kind == websocket::FrameReader::Item::Lost) return lose(std::move(item.cause));
            if (!onMessage(item.text)) return;
        }
        doRead();
    }

    // One whole message of the browser; false once the connection is lost.
    bool onMessage(std::string_view text) {
        auto decoded = decodeMessage(text);
        if (!decoded && !validUtf8(text)) {
            // A text frame that is not UTF-8 breaks the WebSocket protocol itself: the reading
            // fails, before any decoding.
            lose("reading from the browser failed: a text message is not valid UTF-8");
            return false;
        }
        if (!decoded) {
            backgroundError(decoded.error().message());
            lose(decoded.error().message());
            return false;
        }
        // The text is decoded: a long one's room goes back before its values are put to use
        // (the page state's records of a long document are made while its tree is still there).
        reader.release();
        json::value& msg = *decoded;
        if (!msg.is_object()) {
            backgroundError("message is not a JSON object: " + json::serialize(msg));
            lose("a message from the browser is not a JSON object");
            return false;
        }
        dispatch(std::move(msg.get_object()));
        return !isLost();
    }

    // A message whose envelope fields have the wrong kinds cannot be decoded: the connection is
    // lost, as with a message that is not JSON. (A reply with an unusable number could never
    // complete its command, whose caller would otherwise wait out its whole limit.)
    static std::optional<std::string> envelopeFault(const json::object& msg) {
        const json::value* id = msg.if_contains("id");
        if (id && !id->is_null() && !id->is_int64()) return "\"id\" is not an integer";
        const json::value* sid = msg.if_contains("sessionId");
        if (sid && !sid->is_null() && !sid->is_string()) return "\"sessionId\" is not a string";
        const json::value* method = msg.if_contains("method");
        if (method && !method->is_null() && !method->is_string())
            return "\"method\" is not a string";
        return std::nullopt;
    }

    void dispatch(json::object msg) {
        if (auto fault = envelopeFault(msg)) {
            backgroundError("could not decode message: " + *fault + ": " + json::serialize(msg));
            return lose("could not decode a message from the browser: " + *fault);
        }
        const json::value* sid = msg.if_contains("sessionId");
        const json::value* id = msg.if_contains("id");
        if (id && id->is_null()) id = nullptr;
        const json::value* method = msg.if_contains("method");
        if (sid && sid->is_string() && !sid->get_string().empty()) {
            const std::string sessionID(sid->get_string());
            if (id) return complete(*id, sessionID, std::move(msg));
            std::shared_ptr<SessionSink> sink;
            {
                std::lock_guard lock(sessionsMutex);
                auto it = sessions.find(sessionID);
                if (it == sessions.end()) return;  // a session we never attached: not ours
                sink = it->second;
            }
            if (!method || !method->is_string()) return malformed(msg);
            std::string name(method->get_string());
            json::value* p = msg.if_contains("params");
            if (p && !p->is_object()) {
                backgroundError("could not unmarshal event: params of " + name +
                                " is not an object");
                return;
            }
            (*sink)(std::move(name), p ? json::object(std::move(p->get_object())) : json::object());
            return;
        }
        if (id) return complete(*id, "", std::move(msg));
        if (method && method->is_string()) return browserEvent(method->get_string(), msg);
        malformed(msg);
    }

    static void malformed(const json::object& msg) {
        backgroundError("ignoring malformed incoming message (missing id or method): " +
                        json::serialize(msg));
    }

    void complete(const json::value& idValue, const std::string& sessionID, json::object msg) {
        if (!idValue.is_int64()) return malformed(msg);
        const std::int64_t id = idValue.get_int64();
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(id);
            // A reply that no waiter expects (a timed-out command, another session's) is dropped.
            if (it == pending.end()) return;
            if (!sessionID.empty() && it->second->sessionID != sessionID) return;
            slot = it->second;
        }
        settle(id, slot, resultOf(std::move(msg)));
    }

    // The reply's "result", or the browser's error in it.
    static Result<json::object> resultOf(json::object reply) {
        if (const json::value* err = reply.if_contains("error")) {
            std::string message;
            std::int64_t code = 0;
            if (err->is_object()) {
                const auto& e = err->get_object();
                if (const json::value* m = e.if_contains("message"); m && m->is_string())
                    message = m->get_string();
                if (const json::value* c = e.if_contains("code"); c && c->is_int64())
                    code = c->get_int64();
            } else {
                message = json::serialize(*err);
            }
            return Error::protocol(message, code);
        }
        if (json::value* result = reply.if_contains("result"); result && result->is_object())
            return std::move(result->get_object());
        return json::object{};
    }

    // Gives the slot of command `id` its outcome, once, and wakes its caller alone. A callLater's
    // `done` runs on the I/O thread.
    void settle(std::int64_t id, const std::shared_ptr<Slot>& slot, Result<json::object> outcome) {
        {
            std::lock_guard lock(mutex);
            if (slot->outcome) return;
            slot->outcome = std::move(outcome);
            if (slot->done) pending.erase(id);
        }
        if (!slot->done) return slot->cv.notify_one();
        if (onIOThread()) return finishLater(slot);
        asio::post(io, [slot] { finishLater(slot); });
    }

    static void finishLater(const std::shared_ptr<Slot>& slot) {
        if (slot->timer) slot->timer->cancel();
        Done done = std::move(slot->done);
        done(std::move(*slot->outcome));
    }

    bool onIOThread() { return io.get_executor().running_in_this_thread(); }

    // Every slot still waiting gets `outcome`.
    void settleAll(const Result<json::object>& outcome) {
        std::vector<std::pair<std::int64_t, std::shared_ptr<Slot>>> slots;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, slot] : pending)
                if (!slot->outcome) slots.emplace_back(id, slot);
        }
        for (const auto& [id, slot] : slots) settle(id, slot, outcome);
    }

    void browserEvent(std::string_view method, const json::object& msg) {
        if (method != "Target.detachedFromTarget") return;
        const json::value* params = msg.if_contains("params");
        const json::value* sid =
            params && params->is_object() ? params->get_object().if_contains("sessionId") : nullptr;
        if (!sid || !sid->is_string()) {
            backgroundError("Target.detachedFromTarget carries no session ID: " +
                            json::serialize(msg));
            return;
        }
        const std::string sessionID(sid->get_string());
        std::shared_ptr<SessionSink> sink;
        {
            std::lock_guard lock(sessionsMutex);
            auto it = sessions.find(sessionID);
            if (it == sessions.end()) {
                backgroundError("executor for " + text::quote(sessionID) + " doesn't exist");
                return;
            }
            sink = std::move(it->second);
            sessions.erase(it);
        }
        // The session learns that it is gone, as the last message it gets.
        (*sink)(std::string(method), params->get_object());
    }

    bool isLost() {
        std::lock_guard lock(mutex);
        return lost;
    }

    // `cause` says why the connection went on its own; empty when we shut it ourselves.
    void lose(std::string cause = {}) {
        if (markLost()) closeLost(std::move(cause));
    }

    // From now on no command is written; false when it was so already.
    bool markLost() {
        std::lock_guard lock(mutex);
        return !std::exchange(lost, true);
    }

    // After markLost: the socket closed, the owner told, every caller woken. I/O thread only.
    void closeLost(std::string cause) {
        closeSocket();
        // The owner hears of it before any caller wakes: a caller that wakes sees it closed.
        if (closed) std::exchange(closed, nullptr)(cause);
        settleAll(Error::canceled());
    }

    // Shuts the socket, which also ends a write that waits for room, then closes it once no
    // write is under way.
    void closeSocket() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard lock(writeMutex);
        if (socket.is_open()) socket.close(ignored);
    }

    // Gives the command the next number and writes it, on the thread that issues it; with
    // `slot`, registers it for the reply (without one, the reply is dropped on arrival).
    Result<std::int64_t> writeCommand(std::string_view method, const json::object& params,
                                      std::string_view sessionID, std::shared_ptr<Slot> slot) {
        // Everything but the number is put together before the locks.
        std::string rest =
            ",\"method\":" + jsonText(method) + ",\"params\":" + json::serialize(params);
        if (!sessionID.empty()) rest += ",\"sessionId\":" + jsonText(sessionID);
        rest += '}';

        // The number is given and the message written under one lock: they leave in issue order.
        std::lock_guard writing(writeMutex);
        std::int64_t id;
        {
            std::lock_guard lock(mutex);
            if (lost) return Error::canceled();
            id = ++counter;
            if (slot) {
                slot->sessionID = sessionID;
                pending.emplace(id, std::move(slot));
            }
        }
        frame.clear();
        websocket::appendTextFrame(frame, "{\"id\":" + std::to_string(id) + rest, masks());
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(frame), ec);
        // A command that could not be written leaves its caller waiting, as for any reply that
        // does not come.
        if (ec && !isLost()) backgroundError(ec.message());
        return id;
    }
};

namespace {

Error timeoutError(std::string_view method, std::chrono::milliseconds limit) {
    return Error("timed out after " + text::duration(limit) + " waiting for the reply to " +
                     std::string(method),
                 ErrorKind::Timeout);
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    stop();
}

Result<std::shared_ptr<Connection>> Connection::open(const Options& options, ClosedHandler closed) {
    auto impl = std::make_unique<Impl>();
    auto opened = openBrowserSocket(options, impl->io);
    if (!opened) return opened.error();
    impl->socket = std::move(opened->socket);
    impl->url = std::move(opened->url);
    impl->reader.append(opened->rest);
    impl->closed = std::move(closed);

    // Serve it in the background from now on.
    impl->io.restart();
    impl->work.emplace(impl->io.get_executor());
    impl->doRead();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->io.run(); });
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Result<std::int64_t> Connection::send(std::string_view method, const json::object& params,
                                      std::string_view sessionID) {
    return impl_->writeCommand(method, params, sessionID, std::make_shared<Impl::Slot>());
}

MaybeError Connection::post(std::string_view method, const json::object& params,
                            std::string_view sessionID) {
    auto id = impl_->writeCommand(method, params, sessionID, nullptr);
    if (!id) return id.error();
    return std::nullopt;
}

Result<json::object> Connection::await(std::int64_t id, std::string_view method,
                                       Clock::time_point deadline,
                                       std::chrono::milliseconds limit) {
    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    auto it = d.pending.find(id);
    if (it == d.pending.end()) return Error::canceled();
    const std::shared_ptr<Impl::Slot> slot = it->second;
    const bool answered =
        slot->cv.wait_until(lock, deadline, [&] { return slot->outcome.has_value(); });
    d.pending.erase(id);
    if (!answered) return timeoutError(method, limit);
    return std::move(*slot->outcome);
}

Result<json::object> Connection::call(std::string_view method, const json::object& params,
                                      std::string_view sessionID, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto id = send(method, params, sessionID);
    if (!id) return id.error();
    return await(*id, method, deadline, limit);
}

void Connection::callLater(std::string_view method, const json::object& params,
                           std::string_view sessionID, std::chrono::milliseconds limit, Done done) {
    Impl& d = *impl_;
    auto slot = std::make_shared<Impl::Slot>();
    slot->method = method;
    slot->limit = limit;
    slot->done = std::move(done);
    slot->timer = std::make_unique<asio::steady_timer>(d.io, limit);
    auto id = d.writeCommand(method, params, sessionID, slot);
    if (!id) {
        Done failed = std::move(slot->done);
        return asio::post(d.io, [failed = std::move(failed), e = id.error()] { failed(e); });
    }
    // The timer is armed on the I/O thread, which is the only one that touches it.
    asio::post(d.io, [&d, slot, id = *id] {
        {
            std::lock_guard lock(d.mutex);
            if (slot->outcome) return;  // answered already; its `done` is on its way
        }
        std::weak_ptr<Impl::Slot> weak = slot;  // the timer, which the slot owns, must not own it
        slot->timer->async_wait([&d, weak, id](boost::system::error_code ec) {
            auto slot = weak.lock();
            if (ec || !slot) return;
            d.settle(id, slot, timeoutError(slot->method, slot->limit));
        });
    });
}

void Connection::cancelCalls() {
    impl_->settleAll(Error::canceled());
}

void Connection::dispatch(std::function<void()> f) {
    asio::post(impl_->io, std::move(f));
}

void Connection::addSession(const std::string& sessionID, SessionSink sink) {
    std::lock_guard lock(impl_->sessionsMutex);
    auto [it, added] =
        impl_->sessions.emplace(sessionID, std::make_shared<SessionSink>(std::move(sink)));
    if (!added) backgroundError("executor for " + text::quote(sessionID) + " already exists");
}

void Connection::removeSession(const std::string& sessionID) {
    std::lock_guard lock(impl_->sessionsMutex);
    impl_->sessions.erase(sessionID);
}

bool Connection::lost() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lost;
}

void Connection::shut() {
    Impl& d = *impl_;
    // At once, not when the I/O thread comes to it: a command issued after this is not written.
    if (d.markLost()) asio::post(d.io, [&d] { d.closeLost({}); });
}

void Connection::stop() {
    Impl& d = *impl_;
    if (d.stopped) return;
    d.stopped = true;
    if (d.thread.joinable()) {
        asio::post(d.io, [&d] {
            d.lose();
            d.work.reset();
        });
        d.thread.join();
    }
}

const std::string& Connection::webSocketURL() const {
    return impl_->url;
}

}  // namespace zelkora::session
