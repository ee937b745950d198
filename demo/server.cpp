/*
 * Accepts TCP connections and serves HTTP requests on them asynchronously, one Session per
 * connection. Server::listen binds and opens the acceptor, run() starts an accept loop, and each
 * accepted socket gets a Session that cycles read, onRead, an optional held-back answer, write,
 * then read again while keep-alive holds. Each request is passed to the shared Site twice:
 * answerDelay decides how long to wait, and handle builds the reply. A Session stays alive only
 * through the shared_ptr captured in its pending handlers, so it ends once close() leaves nothing
 * outstanding.
 */
#include "server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

namespace zelkora::demo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds that keep an idle or stuck peer from holding a connection forever.
constexpr auto idleTimeout = std::chrono::seconds(60);
constexpr std::size_t bodyLimit = 1 << 20;

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket&& socket, Site& site)
        : stream_(std::move(socket)), site_(site), delay_(stream_.get_executor()) {}

    void run() { read(); }

  private:
    void read() {
        // request_parser is single-use, so each request gets a fresh one; buffer_ is kept, so
        // bytes already read past the previous request are not lost.
        parser_.emplace();
        parser_->body_limit(bodyLimit);
        // The deadline covers the whole read; when it fires the read fails with
        // beast::error::timeout, which onRead treats as a quiet close.
        stream_.expires_after(idleTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // These codes mean the peer left, the deadline passed or the operation was cancelled;
        // nothing is sent back.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof)
            return close();
        if (ec) {
            // A request we cannot parse: say so once, then close.
            http::response<http::string_body> res{ec == http::error::body_limit
                                                      ? http::status::payload_too_large
                                                      : http::status::bad_request,
                                                  11};
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = "bad request: " + ec.message() + "\n";
            // With keep-alive off, write closes the connection after this reply instead of reading
            // again.
            res.keep_alive(false);
            res.prepare_payload();
            return write(std::move(res));
        }
        // answerDelay only inspects the message through get(), so the parser still owns it for the
        // release() below or in the timer handler.
        const auto delay = site_.answerDelay(parser_->get());
        // A zero or negative delay answers at once, without touching the timer.
        if (delay.count() <= 0) return write(site_.handle(parser_->release()));
        // An answer held back is made when it goes out, from the shop's state at that time.
        delay_.expires_after(delay);
        delay_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A failed or cancelled wait drops the request unanswered and closes.
            if (ec) return self->close();
            self->write(self->site_.handle(self->parser_->release()));
        });
    }

    void write(http::message_generator message) {
        // Read before the message is moved into async_write, which leaves it unusable.
        const bool keepAlive = message.keep_alive();
        beast::async_write(
            stream_, std::move(message),
            [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                if (!keepAlive) return self->close();
                self->read();
            });
    }

    void close() {
        beast::error_code ignored;
        // Errors are ignored because the connection is being dropped either way.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Site& site_;
    asio::steady_timer delay_;
};

}  // namespace

// Each step's failure returns an Error naming the address and port; port_ is read back from the
// bound endpoint, so asking for port 0 stores the port actually assigned.
MaybeError Server::listen(const std::string& address, std::uint16_t port) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return Error("bad bind address " + address + ": " + ec.message());
    const tcp::endpoint endpoint(ip, port);
    const std::string where = "listen on " + address + ":" + std::to_string(port);
    if (acceptor_.open(endpoint.protocol(), ec); ec) return Error(where + ": " + ec.message());
    // reuse_address lets a restarted server bind a port still held in TIME_WAIT.
    if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec)
        return Error(where + ": " + ec.message());
    if (acceptor_.bind(endpoint, ec); ec) return Error(where + ": " + ec.message());
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec)
        return Error(where + ": " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return Error(where + ": " + ec.message());
    return std::nullopt;
}

void Server::run() {
    accept();
}

void Server::stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
}

void Server::accept() {
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
        // A cancelled accept or a closed acceptor means stop() ran, so the loop ends by not
        // re-arming.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            // The temporary shared_ptr can go out of scope here; the Session's own handlers keep
            // it alive.
            std::make_shared<Session>(std::move(socket), site_)->run();
            return accept();
        }
        // Other accept errors (too many open files, say) pass: try again shortly.
        retry_.expires_after(std::chrono::milliseconds(50));
        // stop() cancels this wait, which makes ec non-zero, so no accept follows.
        retry_.async_wait([this](beast::error_code ec) {
            if (!ec) accept();
        });
    });
}

}  // namespace zelkora::demo
