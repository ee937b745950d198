// The opening of the browser's WebSocket: the version lookup under "/json/version" and the dial
// with its handshake, under their limits, with the errors that the opening gives.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "common/error.hpp"
#include "session/options.hpp"

namespace zelkora::session {

struct OpenedSocket {
    boost::asio::ip::tcp::socket socket;
    std::string url;   // the WebSocket address that was dialled
    std::string rest;  // the bytes that came after the handshake's reply: the first frames
};

// Looks up the browser's WebSocket address on `options.endpoint` ("http://host:port") within
// `options.versionTimeout`, then connects to it and opens the WebSocket within
// `options.dialTimeout`. The socket belongs to `io`, which is not running.
Result<OpenedSocket> openBrowserSocket(const Options& options, boost::asio::io_context& io);

}  // namespace zelkora::session
