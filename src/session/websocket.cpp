// The client side of a WebSocket: the handshake key and its answer (SHA-1 and base64, which the
// check needs and nothing else), the masked text frame, and the reading of the server's frames.
#include "session/websocket.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <random>

namespace zelkora::session::websocket {

namespace {

// Pads a copy of data with 0x80, then zero bytes up to 56 mod 64, then the bit length as 8
// big-endian bytes, and takes the result in 64-byte chunks. For example, 60 bytes grow to 61, then
// 120, then 128, which makes two chunks. Each chunk's 16 big-endian words are widened to 80, mixed
// in 80 rounds of four kinds, and added into h.
std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string msg(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    msg += '\x80';
    while (msg.size() % 64 != 56) msg += '\0';
    for (int i = 7; i >= 0; --i) msg += static_cast<char>(bits >> (i * 8));
    for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int b = 0; b < 4; ++b)
                w[i] = w[i] << 8 | static_cast<std::uint8_t>(msg[chunk + 4 * i + b]);
        }
        for (int i = 16; i < 80; ++i)
            w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Takes three bytes at a time into 24 bits and writes four letters for them, padding a short last
// group with '='. For example, the 20-byte digest gives 28 letters ending in one '=', and 16 bytes
// give 24 letters ending in "==".
std::string base64(const std::uint8_t* data, std::size_t n) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t v =
            data[i] << 16 | (i + 1 < n ? data[i + 1] << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? alphabet[v & 63] : '=';
    }
    return out;
}

constexpr std::size_t kInitial = 64 * 1024;  // the buffer's size between long messages
constexpr std::size_t kMinRead = 16 * 1024;  // the least room a read is given

}  // namespace

// Draws sixteen random bytes, keeping only the low byte of each draw, and base64-encodes them into
// the 24-letter key that the handshake sends.
std::string newKey() {
    std::random_device random;
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return base64(bytes.data(), bytes.size());
}

// Computes the answer the server must give for key: the key with the protocol's fixed GUID
// appended, hashed with SHA-1 and base64-encoded into 28 letters.
std::string acceptFor(std::string_view key) {
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = sha1(text);
    return base64(digest.data(), digest.size());
}

void asyncHandshake(boost::asio::ip::tcp::socket& socket, std::string hostAndPort,
                    std::string target, HandshakeDone done) {
    namespace http = boost::beast::http;
    // Both completions share one State, so the request, the parser and the buffer outlive the
    // write and the read. The socket is held by reference and must outlive the handshake.
    struct State {
        std::string key = newKey();
        http::request<http::empty_body> request;
        http::response_parser<http::empty_body> parser;
        boost::beast::flat_buffer buffer;
        HandshakeDone done;
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    auto& req = state->request;
    req.method(http::verb::get);
    req.target(target);
    req.version(11);
    req.set(http::field::host, hostAndPort);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, state->key);
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::user_agent, "zelkora-discount");
    // Any of these fails the handshake with an error and no bytes: a write or read error, a status
    // other than 101, an Upgrade header that is not "websocket" (case ignored), or an accept
    // header that differs from acceptFor(key).
    http::async_write(socket, req, [&socket, state](boost::system::error_code ec, std::size_t) {
        if (ec) return state->done(Error(ec.message()), {});
        http::async_read_header(
            socket, state->buffer, state->parser,
            [state](boost::system::error_code ec, std::size_t) {
                if (ec) return state->done(Error(ec.message()), {});
                const auto& reply = state->parser.get();
                if (reply.result() != http::status::switching_protocols)
                    return state->done(Error("the WebSocket handshake was declined with HTTP " +
                                             std::to_string(reply.result_int())),
                                       {});
                if (!boost::beast::iequals(reply[http::field::upgrade], "websocket") ||
                    reply[http::field::sec_websocket_accept] != acceptFor(state->key))
                    return state->done(Error("the WebSocket handshake's reply is not valid"), {});
                // The header read may have taken bytes past the reply, that is, the server's first
                // frames, so they are handed to done rather than dropped.
                const auto rest = state->buffer.data();
                state->done(std::nullopt,
                            std::string(static_cast<const char*>(rest.data()), rest.size()));
            });
    });
}

// Appends one final text frame, masked as every client frame must be. The length goes in 7 bits
// below 126, as 126 plus 16 bits up to 65535, and otherwise as 127 plus 64 bits. For example, 300
// bytes give 0x81 0xFE 0x01 0x2C. The payload is then XORed with the four mask bytes in turn.
void appendTextFrame(std::string& out, std::string_view payload, std::uint32_t mask) {
    const std::uint64_t n = payload.size();
    out += '\x81';  // final, text
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (i * 8));
    }
    const char key[4] = {static_cast<char>(mask >> 24), static_cast<char>(mask >> 16),
                         static_cast<char>(mask >> 8), static_cast<char>(mask)};
    out.append(key, 4);
    const std::size_t at = out.size();
    out.resize(at + n);
    char* p = out.data() + at;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(payload[i] ^ key[i % 4]);
}

// ---- FrameReader ----

FrameReader::FrameReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

// Copies bytes 0 to end_ into the larger buffer, so begin_ and end_ keep their meaning.
void FrameReader::reserve(std::size_t total) {
    if (total <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(total);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = total;
}

void FrameReader::compact() {
    if (begin_ == 0) return;
    if (end_ > begin_) std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

// Compacts, then returns to kInitial only when the buffer is larger than that and the larger of
// end_ and need_, plus kMinRead, fits in kInitial. For example, 1 MiB holding 100 bytes with
// nothing awaited shrinks to 64 KiB, but with need_ at 200 KiB it stays.
void FrameReader::shrink() {
    compact();
    if (capacity_ <= kInitial || std::max(need_, end_) + kMinRead > kInitial) return;
    auto smaller = std::make_unique_for_overwrite<char[]>(kInitial);
    if (end_ > 0) std::memcpy(smaller.get(), buf_.get(), end_);
    buf_ = std::move(smaller);
    capacity_ = kInitial;
}

// Frees a long assembled message's storage, but never while a message is still being put together
// in it.
void FrameReader::release() {
    if (inParts_ || parts_.capacity() <= kInitial) {
        shrink();
        return;
    }
    std::string().swap(parts_);
    shrink();
}

// shrink has just set begin_ to 0, so need_, which is counted from begin_, compares with end_.
// When room falls short, an awaited frame gets exactly its size plus kMinRead; otherwise the
// buffer at least doubles, and never drops below kInitial. For example, an awaited 300 KiB frame
// gives 316 KiB.
FrameReader::Space FrameReader::space() {
    // A long message is done with by now: its room goes back.
    shrink();
    const std::size_t wanted = std::max(need_, end_) + kMinRead;
    if (wanted > capacity_)
        reserve(need_ > 0 ? wanted : std::max({wanted, 2 * capacity_, kInitial}));
    return {buf_.get() + end_, capacity_ - end_};
}

void FrameReader::commit(std::size_t n) {
    end_ += n;
}

void FrameReader::append(std::string_view bytes) {
    compact();
    if (bytes.empty()) return;
    reserve(std::max(end_ + bytes.size(), kInitial));
    std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

// Loops until a frame yields a message or a loss. A default Item means more bytes are needed, and
// need_ is set once the length is known, so a 300-byte text frame with 100 bytes in gives need_
// 304. Headers are checked before the body arrives, so a bad or oversized frame is refused without
// waiting for it.
FrameReader::Item FrameReader::next() {
    auto lost = [](std::string cause) { return Item{Item::Lost, {}, std::move(cause)}; };
    for (;;) {
        const std::size_t avail = end_ - begin_;
        if (avail < 2) return {};
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0F;
        std::size_t header = 2;
        std::uint64_t length = p[1] & 0x7F;
        if (length == 126) {
            header = 4;
            if (avail < header) return {};
            length = std::uint64_t{p[2]} << 8 | p[3];
        } else if (length == 127) {
            header = 10;
            if (avail < header) return {};
            length = 0;
            for (int i = 2; i < 10; ++i) length = length << 8 | p[i];
        }
        if (p[1] & 0x80) return lost("the browser sent a masked frame");
        if (p[0] & 0x70) return lost("the browser sent a frame with reserved bits set");
        const bool control = opcode & 0x8;
        if (control && (!fin || length > 125))
            return lost("the browser sent a control frame in parts or longer than 125 bytes");
        // The limit counts what a message in parts already holds, so all its parts together stay
        // within maxMessage_.
        if (!control && length > maxMessage_ - (inParts_ ? parts_.size() : 0))
            return lost("a message from the browser is longer than " + std::to_string(maxMessage_) +
                        " bytes");
        if (avail - header < length) {
            need_ = header + static_cast<std::size_t>(length);
            return {};
        }
        need_ = 0;
        const std::string_view payload(buf_.get() + begin_ + header,
                                       static_cast<std::size_t>(length));
        // The frame is consumed before its opcode is looked at, so a skipped ping or pong is not
        // read again. A ping or pong between parts leaves inParts_ alone.
        begin_ += header + payload.size();
        switch (opcode) {
            case 0x9:  // ping: passed over
            case 0xA:  // pong, which nobody asked for: passed over
                continue;
            case 0x8:
                return lost("the browser closed the connection");
            case 0x2:
                return lost("the browser sent a binary frame");
            case 0x1:
                if (inParts_) return lost("the browser began a message inside another");
                if (fin) return {Item::Message, payload, {}};
                // The first part is kept in parts_, because the buffer moves on past it.
                parts_.assign(payload);
                inParts_ = true;
                continue;
            case 0x0:
                if (!inParts_) return lost("the browser continued a message it never began");
                parts_.append(payload);
                if (!fin) continue;
                inParts_ = false;
                return {Item::Message, parts_, {}};
            default:
                return lost("the browser sent a frame of unknown kind " + std::to_string(opcode));
        }
    }
}

}  // namespace zelkora::session::websocket
