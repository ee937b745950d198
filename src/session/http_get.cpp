/*
 * Runs one GET on its own io_context as a chain of callbacks: the dial hands over a connected
 * socket, which is moved into the stream, the request is written, then the reply is read. finish
 * keeps only the first result. runUntil drives the context, and the handler passed to it cancels
 * the dial and closes the socket once the deadline is missed. A missed deadline, no result or a
 * stream timeout all become a Timeout error, and any other code becomes an error that names the
 * request.
 */
#include "session/http_get.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "common/text.hpp"
#include "session/dial.hpp"

namespace zelkora::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

Result<HttpReply> httpGet(const std::string& host, const std::string& port,
                          const std::string& target, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    // The version argument 11 means HTTP/1.1.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host + ":" + port);
    req.set(http::field::user_agent, "zelkora-discount");
    http::response<http::string_body> res;

    // The whole exchange runs as one chain of operations under one deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<beast::error_code> outcome;
    // Only the first completion is kept, so an aborted operation reported after the timeout
    // handler's cancel or close cannot replace it.
    auto finish = [&](beast::error_code ec) {
        if (!outcome) outcome = ec;
    };

    Dial dial(io);
    dial.start(host, port, [&](beast::error_code ec, tcp::socket socket) {
        if (ec) return finish(ec);
        stream.socket() = std::move(socket);
        // The stream's expiry covers both the write and the read; when it passes, the pending
        // operation ends with beast::error::timeout, which the check below maps to the same
        // Timeout error.
        stream.expires_at(deadline);
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return finish(ec);
            http::async_read(stream, buffer, res,
                             [&](beast::error_code ec, std::size_t) { finish(ec); });
        });
    });

    const bool inTime = runUntil(io, deadline, [&] {
        // Out of time: stop whatever is pending.
        dial.cancel();
        beast::error_code ignored;
        stream.socket().close(ignored);
    });
    const std::string request = "GET http://" + host + ":" + port + target;
    if (!inTime || !outcome || *outcome == beast::error::timeout)
        return Error(request + ": timed out after " + text::duration(timeout),
                     ErrorKind::Timeout);
    beast::error_code ignored;
    // Shutdown failures are ignored, because the result already rests on outcome.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (*outcome) return Error(request + ": " + outcome->message());
    return HttpReply{res.result_int(), std::move(res.body())};
}

}  // namespace zelkora::session
