// The client side of the WebSocket: the handshake's answer, the masked frame, and the taking apart
// of the server's frames however the bytes arrive.
#include "session/websocket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zelkora::session::websocket::acceptFor;
using zelkora::session::websocket::appendTextFrame;
using zelkora::session::websocket::FrameReader;
using zelkora::session::websocket::newKey;
using Item = FrameReader::Item;

// A server frame (never masked) of `opcode` carrying `payload`.
std::string serverFrame(int opcode, std::string_view payload, bool fin = true) {
    // The first byte holds the FIN bit (0x80) and the opcode in its low bits. Passing fin = false
    // builds a non-final part of a message.
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::size_t n = payload.size();
    // There are three length forms. Under 126, the length fits the 7-bit field. Up to 0xFFFF, the
    // marker is 126 followed by two big-endian bytes, so 300 gives 126, 0x01, 0x2C. Beyond that,
    // the marker is 127 followed by eight big-endian bytes. No mask bit is set, so the payload
    // follows the length directly.
    if (n < 126) {
        f += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n);
    } else {
        f += static_cast<char>(127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>(static_cast<std::uint64_t>(n) >> (i * 8));
    }
    return f + std::string(payload);
}

// Feeds `bytes` to a reader `chunk` bytes at a time, through its own space, and collects the
// messages (with `release`, handing each one back at once, as the connection does); `lost` gets
// the cause when the reader gives the connection up.
std::vector<std::string> readAll(FrameReader& r, std::string_view bytes, std::size_t chunk,
                                 std::string* lost = nullptr, bool release = false) {
    std::vector<std::string> messages;
    for (std::size_t at = 0; at < bytes.size();) {
        // The copy is clamped to the chunk size, the reader's free room and the bytes left. A
        // small room therefore splits a chunk further. commit(n) must come before next() can see
        // those bytes.
        auto room = r.space();
        const std::size_t n = std::min({chunk, room.size, bytes.size() - at});
        std::copy_n(bytes.data() + at, n, room.data);
        r.commit(n);
        at += n;
        // next() is drained until More, because one commit can complete several messages. Lost
        // stops the feeding at once and returns the messages gathered so far.
        for (Item item = r.next(); item.kind != Item::More; item = r.next()) {
            if (item.kind == Item::Lost) {
                if (lost) *lost = item.cause;
                return messages;
            }
            messages.emplace_back(item.text);
            // The message was already copied into a std::string by emplace_back before release
            // hands it back.
            if (release) r.release();
        }
    }
    return messages;
}

TEST(WebSocket, TheHandshakeAnswerIsTheOneOfTheProtocol) {
    // The example of the protocol's own definition.
    EXPECT_EQ(acceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A key of 24 characters ending in "==" is base64 of 16 bytes. Two calls must give different
    // keys.
    const std::string key = newKey();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_NE(newKey(), key);
}

TEST(WebSocket, AClientFrameIsFinalTextMaskedWithTheRightLengthForm) {
    // The sizes straddle both boundaries between the length forms: 125/126 and 65535/65536.
    for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(n);
        std::string payload(n, 'x');
        for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
        std::string f;
        appendTextFrame(f, payload, 0x11223344);
        const auto* b = reinterpret_cast<const unsigned char*>(f.data());
        // 0x81 is the FIN bit plus opcode 1, which marks text.
        EXPECT_EQ(b[0], 0x81);
        EXPECT_EQ(b[1] & 0x80, 0x80) << "masked";
        // The frame is laid out as a header of 2, 4 or 10 bytes, then the four mask bytes, then
        // the payload. The mask bytes are 0x11223344 in big-endian order.
        const std::size_t header = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
        EXPECT_EQ(b[1] & 0x7F, n < 126 ? n : n <= 0xFFFF ? 126u : 127u);
        ASSERT_EQ(f.size(), header + 4 + n);
        const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        EXPECT_TRUE(std::equal(mask, mask + 4, b + header));
        std::string unmasked(n, '\0');
        // XORing payload byte i with mask byte i % 4 must give the original back.
        for (std::size_t i = 0; i < n; ++i)
            unmasked[i] = static_cast<char>(b[header + 4 + i] ^ mask[i % 4]);
        EXPECT_EQ(unmasked, payload);
    }
}

TEST(WebSocket, MessagesComeOutWholeHoweverTheBytesArrive) {
    const std::string big(200000, 'b');
    // The stream holds pings between frames, a text message split as "par", "ts" and "!" with a
    // ping inside it, a pong, a 200000-byte message and an empty one. Control frames yield
    // nothing, which leaves the five messages expected.
    const std::string stream = serverFrame(1, "{\"id\":1}") + serverFrame(9, "ping") +
                               serverFrame(1, std::string(300, 'm')) +
                               serverFrame(1, "par", false) + serverFrame(9, "") +
                               serverFrame(0, "ts", false) + serverFrame(0, "!") +
                               serverFrame(10, "pong") + serverFrame(1, big) + serverFrame(1, "");
    const std::vector<std::string> expected{"{\"id\":1}", std::string(300, 'm'), "parts!", big, ""};
    for (bool release : {false, true})
        for (std::size_t chunk : {1u, 3u, 7u, 4096u, 1000000u}) {
            SCOPED_TRACE(std::to_string(chunk) + (release ? ", released" : ""));
            // The 1 << 20 limit (1048576 bytes) is above the 200000-byte message.
            FrameReader r(1u << 20);
            // An empty append of handshake leftovers must change nothing.
            r.append({});  // the handshake's reply came alone, as it usually does
            std::string lost;
            // The stream is fed twice, so the reader must carry on after a full pass. This is
            // checked for every chunk size, with and without release.
            EXPECT_EQ(readAll(r, stream + stream, chunk, &lost, release), [&] {
                auto twice = expected;
                twice.insert(twice.end(), expected.begin(), expected.end());
                return twice;
            }());
            EXPECT_EQ(lost, "");
        }
}

TEST(WebSocket, WhatGivesTheConnectionUp) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string cause;
    };
    // To build a masked frame, the mask bit is set in the length byte and four zero mask bytes are
    // inserted after the two-byte header. The reserved case sets bit 0x40 of the first byte.
    std::string masked = serverFrame(1, "x");
    masked[1] = static_cast<char>(masked[1] | 0x80);
    masked.insert(2, "\0\0\0\0", 4);
    std::string reserved = serverFrame(1, "x");
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    const std::vector<Case> cases{
        {"close", serverFrame(8, ""), "the browser closed the connection"},
        {"binary", serverFrame(2, "{}"), "the browser sent a binary frame"},
        {"masked", masked, "the browser sent a masked frame"},
        {"reserved bits", reserved, "the browser sent a frame with reserved bits set"},
        {"unknown kind", serverFrame(3, ""), "the browser sent a frame of unknown kind 3"},
        {"ping in parts", serverFrame(9, "", false),
         "the browser sent a control frame in parts or longer than 125 bytes"},
        {"long ping", serverFrame(9, std::string(126, 'p')),
         "the browser sent a control frame in parts or longer than 125 bytes"},
        {"continuation first", serverFrame(0, "x"),
         "the browser continued a message it never began"},
        {"text inside a message", serverFrame(1, "a", false) + serverFrame(1, "b"),
         "the browser began a message inside another"},
        {"longer than the limit", serverFrame(1, std::string(1025, 'x')),
         "a message from the browser is longer than 1024 bytes"},
        {"parts longer than the limit",
         serverFrame(1, std::string(600, 'x'), false) + serverFrame(0, std::string(600, 'x')),
         "a message from the browser is longer than 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 1024-byte limit applies to the whole message. One 1025-byte frame goes over it, and
        // so do two 600-byte parts totalling 1200 bytes.
        FrameReader r(1024);
        std::string lost;
        // A message before the fault still comes out.
        EXPECT_EQ(readAll(r, serverFrame(1, "before") + c.bytes, 5, &lost),
                  std::vector<std::string>{"before"});
        EXPECT_EQ(lost, c.cause);
    }
}

// Four bytes left over from the handshake go in through append first. The rest follows in 2-byte
// chunks, and the two messages must come out whole and in order.
TEST(WebSocket, BytesHandedOverFromTheHandshakeComeFirst) {
    FrameReader r(1024);
    const std::string first = serverFrame(1, "first");
    r.append(first.substr(0, 4));
    EXPECT_EQ(readAll(r, first.substr(4) + serverFrame(1, "second"), 2),
              (std::vector<std::string>{"first", "second"}));
}

}  // namespace
