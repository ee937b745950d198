#include "wire_proxy.hpp"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "support/e2e.hpp"

namespace zelkora::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Resumes each search after the inserted text, so a replacement that itself contains `from` is not
// rescanned; e.g. "a:1 a:1" with "a:1" to "b:2" gives "b:2 b:2".
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

struct WireProxy::Impl {
    std::uint16_t browserPort;
    asio::io_context io;
    // Held in an optional so the destructor can reset it. Until then, io.run() keeps running even
    // while no relay has pending work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{io};
    std::thread ioThread, acceptThread;
    // Set before the destructor's wake-up connection, so the accept loop returns instead of
    // serving that connection.
    std::atomic<bool> stopping{false};

    // Guards frames. It is mutable so the const frames() accessor can lock it, since log() runs on
    // the io thread while frames() may be called from any thread.
    mutable std::mutex mutex;
    std::vector<Frame> frames;

    // Timestamps a message as soon as its read completes and before it is written on, so the log
    // follows the order of reads across both directions.
    void log(bool fromClient, std::string text) {
        std::lock_guard lock(mutex);
        frames.push_back({fromClient, std::chrono::steady_clock::now(), std::move(text)});
    }

    // One WebSocket, relayed both ways; each side has one read and one write at a time.
    struct Relay : std::enable_shared_from_this<Relay> {
        // A reference to the proxy the relay logs to, not ownership of it.
        Impl& owner;
        websocket::stream<tcp::socket> client, browser;
        // One buffer per direction, because both loops run at once and each keeps its message in
        // its buffer until the write of that message completes.
        beast::flat_buffer fromClient, fromBrowser;
        Relay(Impl& o, tcp::socket c, tcp::socket b)
            : owner(o), client(std::move(c)), browser(std::move(b)) {}

        // Starts the two independent loops. Every handler captures shared_from_this, so the Relay
        // lives while either direction still has an operation pending; it must already be owned by
        // a shared_ptr when this is called.
        void start() {
            pass(client, browser, fromClient, true);
            pass(browser, client, fromBrowser, false);
        }
        // Reads one whole message, logs it and writes it on. Only after that write completes does
        // it clear the buffer and read again, so each loop has at most one operation in flight.
        // The captured references point into the Relay, which the captured self keeps alive.
        void pass(websocket::stream<tcp::socket>& from, websocket::stream<tcp::socket>& to,
                  beast::flat_buffer& buffer, bool clientSide) {
            from.async_read(buffer, [self = shared_from_this(), &from, &to, &buffer, clientSide](
                                        beast::error_code ec, std::size_t) {
                // Any read error, including the peer closing, closes both sockets. That makes the
                // other direction's pending operation fail and end its loop too.
                if (ec) return self->close();
                self->owner.log(clientSide, beast::buffers_to_string(buffer.cdata()));
                // Copies the opcode of the message just read, so a binary message stays binary on
                // the other side.
                to.text(from.got_text());
                to.async_write(buffer.cdata(), [self, &from, &to, &buffer, clientSide](
                                                   beast::error_code ec, std::size_t) {
                    if (ec) return self->close();
                    // Emptied only now, because the write was sending straight from this buffer.
                    buffer.consume(buffer.size());
                    self->pass(from, to, buffer, clientSide);
                });
            });
        }
        // Closes the TCP sockets directly, without a WebSocket close handshake. Errors, such as
        // those from a second call made by the other loop, are dropped.
        void close() {
            beast::error_code ignored;
            client.next_layer().close(ignored);
            browser.next_layer().close(ignored);
        }
    };

    // Runs on the accept thread and blocks while reading one request. The connection is then
    // either handed to a Relay or answered once without keep-alive, so it never carries a second
    // HTTP request.
    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code ec;
        http::read(socket, buffer, request, ec);
        if (ec) return;  // a bare connect (the tool's probe)
        // The address that replaces the browser's in forwarded replies, so any URL the client
        // reads there leads back through this proxy.
        const std::string proxied = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        if (websocket::is_upgrade(request)) {
            tcp::socket upstream(io);
            // A failed connect to the browser drops the client's connection without an answer.
            upstream.connect({asio::ip::make_address("127.0.0.1"), browserPort}, ec);
            if (ec) return;
            upstream.set_option(tcp::no_delay(true));
            socket.set_option(tcp::no_delay(true));
            auto relay = std::make_shared<Relay>(*this, std::move(socket), std::move(upstream));
            // Outgoing messages go out as single frames rather than split ones. Incoming messages
            // may be up to 512 MiB (536870912 bytes) on each side.
            relay->browser.auto_fragment(false);
            relay->client.auto_fragment(false);
            relay->browser.read_message_max(512u * 1024 * 1024);
            relay->client.read_message_max(512u * 1024 * 1024);
            // The browser handshake uses the client's original target and comes first. The
            // client's upgrade is accepted only after it succeeds, so a client never gets an open
            // socket with no browser behind it.
            relay->browser.handshake("127.0.0.1:" + std::to_string(browserPort),
                                     std::string(request.target()), ec);
            if (ec) return;
            relay->client.accept(request, ec);
            if (ec) return;
            // Starts the loops on the io thread, while this thread returns to accepting.
            asio::post(io, [relay] { relay->start(); });
            return;
        }
        // Only the method and the target are passed on to the browser.
        auto reply = testing::httpRequest(std::string(request.method_string()), browserPort,
                                          std::string(request.target()));
        http::response<http::string_body> response;
        response.version(11);
        // When there is no reply at all, the client gets a 502.
        if (!reply) {
            response.result(http::status::bad_gateway);
        } else {
            response.result(reply->status);
            const std::string browser = std::to_string(browserPort);
            std::string body = replaceAll(reply->body, "127.0.0.1:" + browser, proxied);
            response.body() = replaceAll(body, "localhost:" + browser, proxied);
            response.set(http::field::content_type, reply->contentType);
        }
        response.keep_alive(false);
        response.prepare_payload();
        http::write(socket, response, ec);
    }
};

WireProxy::WireProxy(std::uint16_t browserPort) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.browserPort = browserPort;
    d.acceptor.open(tcp::v4());
    d.acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system choose a free port, which port() later reads back from the acceptor.
    d.acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    d.acceptor.listen();
    // The work guard keeps io.run() from returning before the first relay exists.
    d.work.emplace(d.io.get_executor());
    d.ioThread = std::thread([&d] { d.io.run(); });
    // Serves connections one at a time on this thread, so a slow forwarded HTTP request delays the
    // next accept.
    d.acceptThread = std::thread([&d] {
        while (!d.stopping) {
            tcp::socket socket(d.io);
            beast::error_code ec;
            d.acceptor.accept(socket, ec);
            if (ec || d.stopping) return;
            d.serve(std::move(socket));
        }
    });
}

// The order matters. The flag is set before the wake-up connect so the accept thread returns
// rather than serving it. Only after that thread is joined are the work guard dropped and the
// io_context stopped, which abandons any relays still open.
WireProxy::~WireProxy() {
    Impl& d = *impl_;
    d.stopping = true;
    {  // wakes the accepting thread
        asio::io_context io;
        tcp::socket poke(io);
        beast::error_code ignored;
        poke.connect(d.acceptor.local_endpoint(), ignored);
    }
    d.acceptThread.join();
    d.work.reset();
    d.io.stop();
    d.ioThread.join();
}

std::uint16_t WireProxy::port() const {
    return impl_->acceptor.local_endpoint().port();
}

// Returns a copy taken under the lock, so the caller can read it while relays keep appending.
std::vector<Frame> WireProxy::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

}  // namespace zelkora::bench
