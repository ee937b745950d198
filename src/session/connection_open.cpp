// The opening of the browser's WebSocket: the version lookup, then the dial and the handshake.
#include "session/connection_open.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "common/text.hpp"
#include "session/dial.hpp"
#include "session/http_get.hpp"
#include "session/websocket.hpp"

namespace zelkora::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The parts of an http or ws address that a request needs.
struct Address {
    std::string host;         // without brackets, as the resolver takes it
    std::string port;         // the default of the scheme when the address has none
    std::string hostAndPort;  // as written in the address, for the Host header
    std::string target;       // path and query
};

Result<Address> splitAddress(std::string_view text, std::string_view scheme) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return Error(parsed.error().message());
    const auto& url = *parsed;
    if (url.scheme() != scheme) return Error("unsupported scheme " + text::quote(url.scheme()));
    Address a;
    a.host = url.host_address();
    if (a.host.empty()) return Error("missing host");
    a.port = url.has_port() ? std::string(url.port()) : std::string("80");
    a.hostAndPort = url.encoded_host_and_port();
    a.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) a.target += "?" + std::string(url.encoded_query());
    return a;
}

}  // namespace

Result<OpenedSocket> openBrowserSocket(const Options& options, asio::io_context& io) {
    // Version lookup: GET /json/version on the endpoint's host and port, host name unchanged.
    auto versionError = [](Error cause) {
        return Error::wrap("failed to modify wsURL", std::move(cause));
    };
    auto endpointAddress = splitAddress(options.endpoint, "http");
    if (!endpointAddress) return versionError(endpointAddress.error());
    auto reply = httpGet(endpointAddress->host, endpointAddress->port, "/json/version",
                         options.versionTimeout);
    if (!reply) return versionError(reply.error());
    json::error_code jec;
    json::value version = json::parse(reply->body, jec);
    if (jec) return versionError(Error(jec.message()));
    if (!version.is_object()) return versionError(Error("the version reply is not a JSON object"));
    const json::value* wsValue = version.get_object().if_contains("webSocketDebuggerUrl");
    if (!wsValue || !wsValue->is_string() || wsValue->get_string().empty())
        return versionError(Error("the version reply has no \"webSocketDebuggerUrl\""));
    const std::string url(wsValue->get_string());

    // Dial: connect and handshake together under one limit, to the address exactly as given.
    auto dialError = [&url](Error cause) {
        return Error::wrap("could not dial " + text::quote(url), std::move(cause));
    };
    auto address = splitAddress(url, "ws");
    if (!address) return dialError(address.error());

    tcp::socket socket(io);
    std::string rest;
    auto closeSocket = [&socket] {
        beast::error_code ignored;
        socket.close(ignored);
    };
    const auto deadline = Clock::now() + options.dialTimeout;
    std::optional<MaybeError> outcome;
    auto finish = [&outcome](MaybeError e) {
        if (!outcome) outcome = std::move(e);
    };
    Dial dial(io);
    dial.start(address->host, address->port, [&](beast::error_code ec, tcp::socket connected) {
        if (ec) return finish(Error(ec.message()));
        socket = std::move(connected);
        // Commands are small and each waits for its reply: none may sit in the kernel waiting for
        // an ACK.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        websocket::asyncHandshake(socket, address->hostAndPort, address->target,
                                  [&](MaybeError e, std::string after) {
                                      rest = std::move(after);
                                      finish(std::move(e));
                                  });
    });
    const bool inTime = runUntil(io, deadline, [&] {
        dial.cancel();
        closeSocket();
    });
    if (!inTime || !outcome) {
        closeSocket();
        return dialError(
            Error("timed out after " + text::duration(options.dialTimeout), ErrorKind::Timeout));
    }
    if (*outcome) {
        closeSocket();
        return dialError(std::move(**outcome));
    }

    return OpenedSocket{std::move(socket), url, std::move(rest)};
}

}  // namespace zelkora::session
