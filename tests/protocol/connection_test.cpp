// The connection to the debugging endpoint against the scripted peer: version lookup, dial,
// command numbering and framing, routing by session ID, and what loses the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/devtools_peer.hpp"
#include "support/peer_session.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace asio = boost::asio;
using testing::DevToolsPeer;
using testing::methodOf;
using testing::PeerSession;
using testing::RunLogCapture;

// A TCP server that accepts and then either says nothing or answers every request with `answer`.
class RawServer {
  public:
    // Binds to port 0 on the loopback address so the system picks a free port, read back by
    // port(). Only one accept is posted, so just the first connection is taken. With an empty
    // `answer` that socket stays open and silent, so a client's WebSocket handshake waits until
    // its own limit; otherwise the server waits for the blank line that ends the request headers
    // and then writes `answer` once, whatever the request said.
    explicit RawServer(std::string answer = {}) : answer_(std::move(answer)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            socket_ = std::move(s);
            if (answer_.empty()) return;
            // Reading up to "\r\n\r\n" makes the canned reply follow the client's whole upgrade
            // request, as a real server's answer would.
            asio::async_read_until(
                socket_, buffer_, "\r\n\r\n", [this](boost::system::error_code ec, std::size_t) {
                    if (ec) return;
                    asio::async_write(socket_, asio::buffer(answer_),
                                      [](boost::system::error_code, std::size_t) {});
                });
        });
        // io_ runs on its own thread, so the test thread can block in a session's open() while
        // this server accepts and answers.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The close is posted onto the io thread so acceptor_ and socket_ are touched by that thread
    // alone; closing them aborts a pending accept or read, which lets run() return and the join
    // finish.
    ~RawServer() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            socket_.close(ignored);
        });
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    // io_ must stay declared before acceptor_ and socket_, which are built from it in declaration
    // order.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::ip::tcp::socket socket_{io_};
    asio::streambuf buffer_;
    std::string answer_;
    std::thread thread_;
};

// A port on which nothing listens.
std::uint16_t closedPort() {
    // The acceptor is bound but never listens, and it closes on return, so a connect to the port
    // it was given is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The endpoint names "localhost", so the Host header of the single /json/version request must
// carry that name and port as given, and the session then makes exactly one connection to the
// peer.
TEST(Connection, VersionLookupSendsTheHostNameUnchangedAndDialsTheGivenAddress) {
    PeerSession s;
    s.options.endpoint = "http://localhost:" + std::to_string(s.peer.port());
    ASSERT_TRUE(s.open());
    auto requests = s.peer.httpRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/json/version");
    EXPECT_EQ(requests[0].host, "localhost:" + std::to_string(s.peer.port()));
    EXPECT_EQ(s.peer.connectionCount(), 1u);
}

// make() only builds the session: no HTTP request and no connection happen until open(). The inner
// block destroys the session before the checks, so its destruction contacts nobody either.
TEST(Connection, MakingTheSessionContactsNobody) {
    DevToolsPeer peer;
    {
        auto s = Session::make("PAGE-1", peer.sessionOptions());
        EXPECT_FALSE(s->ended());
    }
    EXPECT_TRUE(peer.httpRequests().empty());
    EXPECT_EQ(peer.connectionCount(), 0u);
}

// Each version reply gives no usable WebSocket address, so opening fails before any dial. The 404
// case gets the same message as a 200 reply without the field, so the text describes the body
// rather than the status.
TEST(Connection, UnusableVersionRepliesFailTheOpening) {
    struct Case {
        const char* name;
        std::string body;
        unsigned status;
        std::string expected;  // the whole message, or its beginning when it ends in '*'
    };
    const std::vector<Case> cases{
        {"not JSON", "<html>", 200, "failed to modify wsURL: *"},
        {"two values", "{} {}", 200, "failed to modify wsURL: *"},
        {"an array", "[1,2]", 200,
         "failed to modify wsURL: the version reply is not a JSON object"},
        {"no address", R"({"Browser":"x"})", 200,
         "failed to modify wsURL: the version reply has no \"webSocketDebuggerUrl\""},
        {"empty address", R"({"webSocketDebuggerUrl":""})", 200,
         "failed to modify wsURL: the version reply has no \"webSocketDebuggerUrl\""},
        {"not a text", R"({"webSocketDebuggerUrl":7})", 404,
         "failed to modify wsURL: the version reply has no \"webSocketDebuggerUrl\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s;
        s.peer.setVersion(c.body, c.status);
        auto err = s->open();
        ASSERT_TRUE(err);
        // rfind(prefix, 0) is 0 only when the message starts with the prefix; for example "failed
        // to modify wsURL: *" checks for "failed to modify wsURL: ".
        if (c.expected.back() == '*')
            EXPECT_EQ(err->message().rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u)
                << err->message();
        else
            EXPECT_EQ(err->message(), c.expected);
        // No connection at all: every failure here happens during the lookup, before the dial.
        EXPECT_EQ(s.peer.connectionCount(), 0u);
    }
}

// The first block has a peer that never answers the lookup, which must fail near versionTimeout
// (300ms). The second targets a port with no listener, which must fail with the same prefix.
TEST(Connection, VersionLookupHasOneLimitAndNobodyListeningFailsAtOnce) {
    {
        DevToolsPeer peer;
        peer.setVersionSilent(true);
        Options o = peer.sessionOptions();
        o.versionTimeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto err = Session::make("PAGE-1", o)->open();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message().rfind("failed to modify wsURL: ", 0), 0u) << err->message();
        EXPECT_NE(err->message().find("timed out"), std::string::npos) << err->message();
        // The lower bound sits a little under 300ms, so the limit must really have been waited out
        // while leaving some slack for timing.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
    }
    {
        Options o;
        o.endpoint = "http://127.0.0.1:" + std::to_string(closedPort());
        auto err = Session::make("PAGE-1", o)->open();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message().rfind("failed to modify wsURL: ", 0), 0u) << err->message();
    }
}

// Every dial failure begins with "could not dial" and the quoted WebSocket address; the cause
// after it tells the cases apart.
TEST(Connection, DialFailuresNameTheAddress) {
    // Refused.
    {
        DevToolsPeer peer;
        const std::string url =
            "ws://127.0.0.1:" + std::to_string(closedPort()) + "/devtools/browser/x";
        peer.setVersion(json::serialize(json::object{{"webSocketDebuggerUrl", url}}));
        auto err = Session::make("PAGE-1", peer.sessionOptions())->open();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message().rfind("could not dial \"" + url + "\": ", 0), 0u)
            << err->message();
    }
    // A server that accepts and never answers the handshake: the dial limit.
    {
        // This server accepts TCP but never answers the handshake, so only dialTimeout ends the
        // wait, and the message gives that limit as "300ms".
        RawServer silent;
        DevToolsPeer peer;
        const std::string url =
            "ws://127.0.0.1:" + std::to_string(silent.port()) + "/devtools/browser/y";
        peer.setVersion(json::serialize(json::object{{"webSocketDebuggerUrl", url}}));
        Options o = peer.sessionOptions();
        o.dialTimeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto err = Session::make("PAGE-1", o)->open();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "could not dial \"" + url + "\": timed out after 300ms");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    // A server that refuses the upgrade, and one that switches without the right answer to the
    // handshake's key.
    struct Reply {
        const char* text;
        const char* cause;
    };
    // Each canned reply is sent after the client's upgrade request: a plain 404, and a 101 whose
    // Sec-WebSocket-Accept does not match the key the client sent.
    for (const Reply& r : {
             Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                   "the WebSocket handshake was declined with HTTP 404"},
             Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                   "the WebSocket handshake's reply is not valid"},
         }) {
        SCOPED_TRACE(r.cause);
        RawServer server(r.text);
        DevToolsPeer peer;
        const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/z";
        peer.setVersion(json::serialize(json::object{{"webSocketDebuggerUrl", url}}));
        auto err = Session::make("PAGE-1", peer.sessionOptions())->open();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "could not dial \"" + url + "\": " + r.cause);
    }
}

// Browser-level and tab-level commands share one counter. The first command, sent by open()
// itself, has id 1, and each later one, whichever level it targets, takes the next number. Only
// tab commands carry the tab's session ID.
TEST(Connection, OneCounterFromOneForBrowserAndTabCommands) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s->executeBrowser("Target.getTargets"));
    ASSERT_TRUE(s->execute("DOM.getDocument"));
    ASSERT_TRUE(s->executeBrowser("Browser.getVersion"));
    auto received = s.peer.received();
    // At least four, because open() may send commands of its own after the attach.
    ASSERT_GE(received.size(), 4u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_TRUE(received[i].contains("id"));
        EXPECT_EQ(received[i].at("id").as_int64(), static_cast<std::int64_t>(i + 1))
            << methodOf(received[i]);
        EXPECT_TRUE(received[i].at("params").is_object()) << "every command carries params";
    }
    EXPECT_EQ(methodOf(received.front()), "Target.attachToTarget");
    EXPECT_FALSE(received.front().contains("sessionId"));
    const auto& last = received.back();
    EXPECT_EQ(methodOf(last), "Browser.getVersion");
    EXPECT_FALSE(last.contains("sessionId"));
    // The second-to-last command is DOM.getDocument, the only tab command, so it alone names
    // "SESSION-1".
    EXPECT_EQ(received[received.size() - 2].at("sessionId").as_string(), "SESSION-1");
}

// Four threads send 25 large commands each, 100 in all. Ids must reach the peer strictly one after
// another, so numbering a command and writing it happen in the same order, with no interleaving
// between threads.
TEST(Connection, CommandsFromManyThreadsLeaveInIssueOrderAsSingleTextFrames) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    const std::string big(200'000, 'x');  // far beyond any default frame size
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                if (!s->execute("Runtime.evaluate", {{"expression", big}})) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);

    auto received = s.peer.received();
    std::int64_t previous = 0;
    for (const auto& m : received) {
        const std::int64_t id = m.at("id").as_int64();
        EXPECT_EQ(id, previous + 1);
        previous = id;
    }
    auto frames = s.peer.frames();
    // One frame per message: a large message goes out whole, not split into continuation frames.
    ASSERT_EQ(frames.size(), received.size());
    for (const auto& f : frames) {
        EXPECT_TRUE(f.fin);
        // Opcode 1 is a WebSocket text frame; fin marks it as the message's last and only frame.
        EXPECT_EQ(f.opcode, 1);
    }
}

// An event, a reply and a malformed message for an unknown session ("CHILD-SESSION") are all
// dropped: no listener call, no log line, no end of the session. Only Target.attachedToTarget,
// sent on the tab's own session, reaches the listener.
TEST(Connection, MessagesForUnknownSessionsAreDroppedSilently) {
    PeerSession s;
    RunLogCapture log;
    ASSERT_TRUE(s.open());
    std::vector<std::string> seen;
    std::mutex m;
    // The listener is called apart from the test thread, which is why `seen` is guarded by `m`.
    auto listener = s->listen([&](const Event& e) {
        std::lock_guard lock(m);
        seen.push_back(e.method);
    });
    auto link = s.peer.link();
    link->event("Page.frameNavigated", {{"frame", json::object{{"id", "CHILD"}}}}, "CHILD-SESSION");
    link->sendText(R"({"sessionId":"CHILD-SESSION","id":9999,"result":{}})");
    link->sendText(R"({"sessionId":"CHILD-SESSION","nothing":true})");
    link->event("Target.attachedToTarget", {{"sessionId", "CHILD-SESSION"}}, "SESSION-1");
    // A command after them proves they were read.
    ASSERT_TRUE(s->execute("Runtime.enable"));
    // Polls up to 200 times 5ms, about one second, because the listener may still be running after
    // execute() returns.
    auto waitSeen = [&] {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(m);
                if (!seen.empty()) return;
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    waitSeen();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen, std::vector<std::string>{"Target.attachedToTarget"});
    }
    EXPECT_FALSE(s->ended());
    EXPECT_EQ(log.text(), "");
    // The child's frameNavigated did not replace the tab's current frame, which stays "FRAME-1".
    EXPECT_EQ(s->pageState().current().frameId, "FRAME-1");
}

// Each case acts on the peer's side of a fresh session. A lost connection must end the session
// within 3s, after which commands fail with "context canceled"; every other case leaves commands
// working. `line` is an expected log line, and without one no "ERROR" may appear at all.
TEST(Connection, WhatLosesTheConnectionAndWhatDoesNot) {
    struct Case {
        const char* name;
        std::function<void(testing::PeerLink&)> act;
        bool lost;
        std::string line;  // a background line that must appear, "" for none
    };
    const std::vector<Case> cases{
        {"binary frame", [](auto& l) { l.sendBinary("{}"); }, true, ""},
        {"close frame", [](auto& l) { l.sendClose(); }, true, ""},
        {"TCP drop", [](auto& l) { l.drop(); }, true, ""},
        {"not JSON", [](auto& l) { l.sendText("{oops"); }, true, "ERROR: "},
        {"not an object", [](auto& l) { l.sendText("[1]"); }, true, "ERROR: "},
        {"ping", [](auto& l) { l.sendPing(); }, false, ""},
        {"no id or method", [](auto& l) { l.sendText(R"({"params":{}})"); }, false,
         "ERROR: ignoring malformed incoming message (missing id or method): {\"params\":{}}"},
        {"tab message without method", [](auto& l) { l.sendText(R"({"sessionId":"SESSION-1"})"); },
         false, "ERROR: ignoring malformed incoming message (missing id or method): "},
        {"unknown session detached",
         [](auto& l) {
             // No session argument, so the event goes to the browser level and names a session
             // that was never attached.
             l.event("Target.detachedFromTarget", {{"sessionId", "GHOST"}});
         },
         false, "ERROR: executor for \"GHOST\" doesn't exist"},
        {"undecodable tab event",
         [](auto& l) { l.sendText(R"({"sessionId":"SESSION-1","method":"Page.x","params":3})"); },
         false, "ERROR: could not unmarshal event: "},
        {"undecodable browser event",
         [](auto& l) { l.sendText(R"({"method":"Target.detachedFromTarget","params":[]})"); },
         false, "ERROR: "},
        {"late reply", [](auto& l) { l.sendText(R"({"id":12345,"result":{}})"); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogCapture log;
        PeerSession s;
        ASSERT_TRUE(s.open());
        c.act(*s.peer.link());
        if (c.lost) {
            // Loss is noticed asynchronously, so ended() is polled every 5ms until a 3s deadline.
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            while (!s->ended() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(s->ended());
            auto r = s->execute("Runtime.enable");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "context canceled");
        } else {
            EXPECT_TRUE(s->execute("Runtime.enable")) << "the session goes on";
            EXPECT_FALSE(s->ended());
        }
        if (!c.line.empty()) {
            // waitFor is used because the line may be written after execute() returns; "ERROR: "
            // alone accepts any error text where the exact wording is not fixed.
            EXPECT_TRUE(log.waitFor(c.line, 2s)) << log.text();
        } else {
            EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
        }
    }
}

// The handler never replies, so after commandTimeout (300ms) the error names the method and has
// the Timeout kind; the next command still succeeds, so a timeout does not end the session.
TEST(Connection, ACommandWithoutReplyTimesOutNamingTheMethodAndTheSessionGoesOn) {
    PeerSession s;
    s.peer.on("DOM.querySelector", [](const json::object&, testing::PeerLink&) {});  // silent
    s.options.commandTimeout = 300ms;
    ASSERT_TRUE(s.open());
    auto r = s->execute("DOM.querySelector", {{"nodeId", 1}, {"selector", "a"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "timed out after 300ms waiting for the reply to DOM.querySelector");
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(s->execute("Runtime.enable"));
}

// The browser's error text and code are combined as "text (code)" in message(), while
// protocolMessage(), code() and kind() give the parts apart.
TEST(Connection, BrowserErrorsReadMessageAndCode) {
    PeerSession s;
    s.peer.on("DOM.querySelector", [](const json::object& cmd, testing::PeerLink& link) {
        link.replyError(cmd, -32000, "DOM Error while querying");
    });
    ASSERT_TRUE(s.open());
    auto r = s->execute("DOM.querySelector", {{"nodeId", 1}, {"selector", "##"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DOM Error while querying (-32000)");
    EXPECT_EQ(r.error().protocolMessage(), "DOM Error while querying");
    EXPECT_EQ(r.error().code(), -32000);
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
}

}  // namespace
}  // namespace zelkora::session
