#include "session/http_get.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace zelkora::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<HttpReply> httpGet(const std::string& host, const std::string& port,
                          const std::string& target, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host + ":" + port);
    req.set(http::field::user_agent, "zelkora-discount");
    http::response<http::string_body> res;

    // The whole exchange runs as one chain of operations under one deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<beast::error_code> outcome;
    auto finish = [&](beast::error_code ec) {
        if (!outcome) outcome = ec;
    };

    resolver.async_resolve(
        host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return finish(ec);
            stream.expires_at(deadline);
            stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return finish(ec);
                http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                    if (ec) return finish(ec);
                    http::async_read(stream, buffer, res,
                                     [&](beast::error_code ec, std::size_t) { finish(ec); });
                });
            });
        });

    io.run_until(deadline);
    if (!outcome) {
        // Out of time: stop whatever is pending and let its handlers run.
        resolver.cancel();
        beast::error_code ignored;
        stream.socket().close(ignored);
        io.restart();
        io.run();
        return Error("GET http://" + host + ":" + port + target + ": timed out after " +
                         std::to_string(timeout.count()) + "ms",
                     ErrorKind::Timeout);
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (*outcome) {
        if (*outcome == beast::error::timeout)
            return Error("GET http://" + host + ":" + port + target + ": timed out after " +
                             std::to_string(timeout.count()) + "ms",
                         ErrorKind::Timeout);
        return Error("GET http://" + host + ":" + port + target + ": " + outcome->message());
    }
    return HttpReply{res.result_int(), std::move(res.body())};
}

}  // namespace zelkora::session
