// The client side of a WebSocket, as much of it as the browser's DevTools endpoint needs: the
// opening handshake's key and its check, text messages sent as single masked frames, and a reader
// that takes the browser's frames apart as they are read. No extensions, no subprotocols.
//
// The connection writes and reads the socket itself with these pieces, so that a command can be
// written by the thread that issues it while the connection's own thread reads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkora::session::websocket {

// The Sec-WebSocket-Key of a new opening handshake: 16 random bytes in base64.
std::string newKey();

// What the server must send back as Sec-WebSocket-Accept for `key`.
std::string acceptFor(std::string_view key);

// The opening handshake on a connected socket: the request for `target` (with `hostAndPort` as
// its Host and the tool's name as its User-Agent), then the server's reply, which must switch
// protocols with the right Sec-WebSocket-Accept. `done` is called once, on the socket's
// executor: with no error and the bytes that came after the reply (the first frames, for the
// reader), or with what went wrong. The caller bounds it in time (by closing the socket).
using HandshakeDone = std::function<void(MaybeError, std::string rest)>;
void asyncHandshake(boost::asio::ip::tcp::socket& socket, std::string hostAndPort,
                    std::string target, HandshakeDone done);

// Appends to `out` one final text frame that carries `payload`, masked with `mask` as every
// frame of a client must be.
void appendTextFrame(std::string& out, std::string_view payload, std::uint32_t mask);

// Takes the server's frames apart into whole text messages. Bytes are read into the space that
// space() gives and handed over with commit(); next() then gives one message after another.
//
// A ping is passed over without a pong, and so is a pong that nobody asked for. The connection is
// to be given up at a close frame, a binary frame, any other kind of frame, a frame that breaks the
// protocol (masked, reserved bits, a control frame in parts, a continuation out of place) or a
// message longer than the limit.
class FrameReader {
  public:
    explicit FrameReader(std::size_t maxMessage);

    // Room for at least one read: the rest of the frame under way when its length is known, so
    // that a long message is read straight into place.
    struct Space {
        char* data;
        std::size_t size;
    };
    Space space();
    void commit(std::size_t n);
    // Hands over bytes that were read elsewhere (those that followed the handshake's reply).
    void append(std::string_view bytes);

    struct Item {
        enum Kind { More, Message, Lost } kind = More;
        std::string_view text;  // Message: valid until the next call of space(), append or next()
        std::string cause;      // Lost: why
    };
    Item next();
    // The message that next() gave last is done with: when it was long, its room goes back now
    // rather than at the next read. Its text is no longer valid.
    void release();

  private:
    void shrink();
    void reserve(std::size_t total);
    void compact();

    std::size_t maxMessage_;
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;  // where the next frame starts
    std::size_t end_ = 0;    // how far the buffer is filled
    std::size_t need_ = 0;   // the length of the frame under way, once its header is read
    std::string parts_;      // a message in several frames, so far
    bool inParts_ = false;
};

}  // namespace zelkora::session::websocket
