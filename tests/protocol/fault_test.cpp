// Faults that only a scripted peer can make: something that is not a browser on the debugging port,
// a browser that answers slowly or never, and malformed traffic on the connection. None of them may
// crash the tool or hang it; each ends within its bound with a message that says what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/devtools_peer.hpp"
#include "support/e2e.hpp"
#include "support/peer_session.hpp"
#include "support/tool_run.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace asio = boost::asio;
using testing::DevToolsPeer;
using testing::PeerLink;
using testing::PeerSession;
using testing::RunLogCapture;

// ---- Something that is not a browser on the debugging port ----

// Accepts every connection and keeps it open without ever writing a byte.
class SilentListener {
  public:
    SilentListener() {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentListener() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& s : sockets_) s.close(ignored);
        });
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            sockets_.push_back(std::move(s));
            accept();
        });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::list<asio::ip::tcp::socket> sockets_;
    std::thread thread_;
};

TEST(NotABrowser, TheRunEndsWithinItsBoundsWithAClearFatalLine) {
    struct Case {
        const char* name;
        // Sets up what listens on the port; gives the port and the expected fatal line.
        std::function<std::pair<std::uint16_t, std::string>()> setUp;
        std::chrono::seconds bound;  // generous: proves "does not hang", not a speed
    };
    std::optional<SilentListener> silent;
    std::optional<DevToolsPeer> peer;
    const std::string prefix = "Failed to run the step list: ";
    const std::vector<Case> cases{
        // Tab discovery gives up after its 10 s, the version lookup after its 20 s.
        {"a TCP listener that never answers",
         [&] {
             silent.emplace();
             const auto port = silent->port();
             return std::pair{port, prefix + "failed to modify wsURL: GET http://localhost:" +
                                        std::to_string(port) +
                                        "/json/version: timed out after 20s"};
         },
         60s},
        {"an HTTP server answering /json and /json/version with junk",
         [&] {
             peer.emplace();
             peer->setTargetList("<html>not a browser</html>");
             peer->setVersion("<html>not a browser</html>");
             return std::pair{peer->port(), prefix + "failed to modify wsURL: syntax error"};
         },
         30s},
        {"a version reply without \"webSocketDebuggerUrl\"",
         [&] {
             peer.emplace();
             peer->setVersion(R"({"Browser":"Something/1.0"})");
             return std::pair{peer->port(), prefix +
                                                "failed to modify wsURL: the version reply has no "
                                                "\"webSocketDebuggerUrl\""};
         },
         30s},
        {"a WebSocket address where nothing listens",
         [&] {
             peer.emplace();
             const std::string url =
                 "ws://127.0.0.1:" + std::to_string(testing::freePort()) + "/devtools/browser/gone";
             peer->setVersion(json::serialize(json::object{{"webSocketDebuggerUrl", url}}));
             return std::pair{peer->port(),
                              prefix + "could not dial \"" + url + "\": Connection refused"};
         },
         30s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        silent.reset();
        peer.reset();
        auto [port, line] = c.setUp();
        testing::TempDir work;
        auto run = testing::runTool(
            work.path(),
            {{"ZELKORA_DEBUG_PORT", std::to_string(port)},
             {"ZELKORA_CHROME", "/nonexistent"},
             {"ZELKORA_ORIGIN", "http://127.0.0.1:" + std::to_string(testing::freePort())}},
            c.bound);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_LT(run.elapsed, c.bound);
        ASSERT_FALSE(run.outLines().empty());
        EXPECT_EQ(run.outLines().front(), "App Version: 1.0.0");
        EXPECT_EQ(run.logMessages(), std::vector<std::string>{line}) << run.err;
    }
}

// ---- A browser that answers slowly or never ----

json::object stringResult(std::string value) {
    return {{"result", json::object{{"type", "string"}, {"value", std::move(value)}}}};
}

std::string expressionOf(const json::object& cmd) {
    return testing::paramOf(cmd, "expression");
}

// Answers a navigation as the browser does once the page has loaded.
void answerNavigation(const json::object& cmd, PeerLink& link) {
    link.reply(cmd, {{"frameId", "FRAME-1"}, {"loaderId", "L1"}});
    link.event("Page.lifecycleEvent",
               {{"frameId", "FRAME-1"}, {"name", "init"}, {"loaderId", "L1"}, {"timestamp", 1.0}},
               "SESSION-1");
    link.event("Page.loadEventFired", {{"timestamp", 2.0}}, "SESSION-1");
}

TEST(SlowBrowser, RepliesThatComeWellWithinTheLimitAreWaitedFor) {
    PeerSession s;
    std::atomic<bool> slow{false};
    auto inner = DevToolsPeer::simpleBrowser(s.peer.browser());
    auto delay = [&slow] {
        if (slow) std::this_thread::sleep_for(300ms);
    };
    s.peer.setFallback([&, inner](const json::object& cmd, PeerLink& link) {
        delay();
        inner(cmd, link);
    });
    s.peer.on("Runtime.evaluate", [&, inner](const json::object& cmd, PeerLink& link) {
        if (expressionOf(cmd) == "self") return inner(cmd, link);
        delay();
        link.reply(cmd, stringResult("slow but sure"));
    });
    s.peer.on("Page.navigate", [&](const json::object& cmd, PeerLink& link) {
        delay();
        answerNavigation(cmd, link);
    });
    s.options.commandTimeout = 1s;
    ASSERT_TRUE(s.open());
    slow = true;

    std::string value;
    auto err = run(*s, {evaluate("document.title", value), navigate("http://site.test/")});
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(value, "slow but sure");
    EXPECT_TRUE(s->executeBrowser("Target.getTargets"));
    EXPECT_FALSE(s->ended());
}

TEST(SlowBrowser, AReplyAfterItsLimitIsDroppedAndTheNextCommandGetsItsOwn) {
    PeerSession s;
    auto inner = DevToolsPeer::simpleBrowser(s.peer.browser());
    // Answered on the peer's one thread in arrival order: the late reply to "first" leaves before
    // the reply to "second" does.
    s.peer.on("Runtime.evaluate", [inner](const json::object& cmd, PeerLink& link) {
        const std::string expression = expressionOf(cmd);
        if (expression == "self") return inner(cmd, link);
        if (expression == "first") std::this_thread::sleep_for(800ms);
        link.reply(cmd, stringResult(expression));
    });
    s.options.commandTimeout = 300ms;
    ASSERT_TRUE(s.open());

    std::string first, second;
    auto err = run(*s, {evaluate("first", first)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "timed out after 300ms waiting for the reply to Runtime.evaluate");
    EXPECT_TRUE(err->isTimeout());
    // The peer is busy until the late reply has left; "second" is asked after it arrived.
    std::this_thread::sleep_for(700ms);
    err = run(*s, {evaluate("second", second)});
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "second");
}

TEST(SlowBrowser, AStepWhoseCommandIsNeverAnsweredEndsAtItsBound) {
    struct Case {
        const char* name;
        std::string silentMethod;
        std::function<Step()> step;
        std::string expected;
    };
    std::string holder;
    const std::vector<Case> cases{
        {"navigate", "Page.navigate", [] { return navigate("http://site.test/"); },
         "timed out after 300ms waiting for the reply to Page.navigate"},
        {"evaluate", "Runtime.evaluate", [&] { return evaluate("document.title", holder); },
         "timed out after 300ms waiting for the reply to Runtime.evaluate"},
        // Each query gives up at the command limit and is tried again until the element wait's
        // own bound.
        {"element query", "DOM.querySelector", [&] { return readText("#price", holder); },
         "waiting for \"#price\" timed out after 1s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s;
        auto inner = DevToolsPeer::simpleBrowser(s.peer.browser());
        std::atomic<bool> silent{false};
        s.peer.setFallback([&, inner](const json::object& cmd, PeerLink& link) {
            if (silent && testing::methodOf(cmd) == c.silentMethod) return;
            inner(cmd, link);
        });
        s.options.commandTimeout = 300ms;
        s.options.elementTimeout = 1s;
        ASSERT_TRUE(s.open());
        // The element steps query only once the frame has an execution context.
        ASSERT_TRUE(s.peer.announceContext(*s));
        silent = true;

        const auto start = Clock::now();
        auto err = run(*s, {c.step()});
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.expected);
        EXPECT_LT(Clock::now() - start, 5s);
        silent = false;
        EXPECT_TRUE(s->execute("Runtime.enable")) << "the session goes on";
    }
}

// ---- Malformed traffic ----

// A peer whose page holds back the reply to the step's evaluation until the test lets it go, so
// that every fault arrives while a step is running.
struct HeldStep {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<json::object> held;
    DevToolsPeer peer;  // after what its scripts use, before the session that talks to it
    std::shared_ptr<Session> session;
    std::string value;
    std::future<MaybeError> step;

    // `commandLimit`: how long the held step may wait for its reply.
    explicit HeldStep(std::chrono::milliseconds commandLimit = 5s) {
        auto inner = DevToolsPeer::simpleBrowser(peer.browser());
        peer.on("Runtime.evaluate", [this, inner](const json::object& cmd, PeerLink& link) {
            if (expressionOf(cmd) == "self") return inner(cmd, link);
            if (expressionOf(cmd) == "held") {
                {
                    std::lock_guard lock(mutex);
                    held = cmd;
                }
                cv.notify_all();
                return;
            }
            link.reply(cmd, stringResult(expressionOf(cmd)));
        });
        Options options = peer.sessionOptions();
        options.commandTimeout = commandLimit;
        session = Session::make("PAGE-1", options);
    }

    // Opens the session and starts the step; true once the peer holds its command.
    bool start() {
        if (auto err = session->open()) {
            ADD_FAILURE() << err->message();
            return false;
        }
        step = std::async(std::launch::async,
                          [this] { return run(*session, {evaluate("held", value)}); });
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [this] { return held.has_value(); });
    }

    json::object heldCommand() {
        std::lock_guard lock(mutex);
        return held.value_or(json::object{});
    }

    ~HeldStep() {
        session->release();
        if (step.valid()) step.wait_for(5s);
    }
};

TEST(MalformedTraffic, NeverCrashesAndTheRunningStepEndsPromptlyWhenTheConnectionIsLost) {
    struct Case {
        const char* name;
        std::function<std::string(const json::object& held)> message;  // the text frame sent
        bool lost;
        std::string line;  // a background line that must appear; "" for none at all
    };
    auto deep = [](std::size_t levels) {
        return R"({"method":"Log.entryAdded","sessionId":"SESSION-1","params":{"entry":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    auto heldId = [](const json::object& held) { return held.at("id").as_int64(); };
    const std::vector<Case> cases{
        {"truncated UTF-8 in a text frame",
         [](auto&) {
             return std::string(
                 "{\"method\":\"Log.entryAdded\",\"sessionId\":\"SESSION-1\","
                 "\"params\":{\"text\":\"\xE4\xBE\"}}");
         },
         true, ""},
        {"JSON nested 100000 levels deep", [&](auto&) { return deep(100'000); }, true,
         "ERROR: could not decode a message from the browser: nested too deep (more than 4096 "
         "levels) at byte "},
        // Lone surrogate escapes are mended, but the real fault beside one still loses the
        // connection, and the line names it with its place.
        {"a trailing comma beside a lone surrogate escape",
         [](auto&) {
             return std::string(
                 R"({"method":"Log.entryAdded","sessionId":"SESSION-1","params":{"t":"\ud83d",}})");
         },
         true,
         "ERROR: could not decode a message from the browser: unexpected character '}' at byte "
         "74 of 76: ...,\"params\":{\"t\":\"\\ud83d\",}}"},
        {"a message that ends early", [](auto&) { return std::string(R"({"id":)"); }, true,
         "ERROR: could not decode a message from the browser: the text ends in the middle of a "
         "value at byte 6 of 6: {\"id\":"},
        {"not JSON at all", [](auto&) { return std::string("hello"); }, true,
         "ERROR: could not decode a message from the browser: unexpected character 'h' at byte 0 "
         "of 5: hello"},
        {"the reply's id as a string",
         [&](const auto& held) {
             return R"({"sessionId":"SESSION-1","id":")" + std::to_string(heldId(held)) +
                    R"(","result":{}})";
         },
         true, "ERROR: could not decode message: \"id\" is not an integer: "},
        {"the reply's id as a float",
         [&](const auto& held) {
             return R"({"sessionId":"SESSION-1","id":)" + std::to_string(heldId(held)) +
                    R"(.5,"result":{}})";
         },
         true, "ERROR: could not decode message: \"id\" is not an integer: "},
        {"a sessionId that is a number",
         [](auto&) { return std::string(R"({"sessionId":1,"method":"Page.loadEventFired"})"); },
         true, "ERROR: could not decode message: \"sessionId\" is not a string: "},
        {"a method that is an object",
         [](auto&) { return std::string(R"({"sessionId":"SESSION-1","method":{},"params":{}})"); },
         true, "ERROR: could not decode message: \"method\" is not a string: "},
        // Matching by number alone would hand the step a reply meant for someone else.
        {"the running command's number under another session",
         [&](const auto& held) {
             return R"({"sessionId":"OTHER","id":)" + std::to_string(heldId(held)) +
                    R"(,"result":{"result":{"type":"string","value":"not yours"}}})";
         },
         false, ""},
        {"JSON nested as deep as the limit allows", [&](auto&) { return deep(4000); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogCapture log;
        HeldStep h;
        ASSERT_TRUE(h.start());
        const auto held = h.heldCommand();
        ASSERT_FALSE(held.empty());
        h.peer.link()->sendText(c.message(held));
        if (c.lost) {
            ASSERT_EQ(h.step.wait_for(3s), std::future_status::ready) << "the step ends promptly";
            auto err = h.step.get();
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), "context canceled");
            EXPECT_TRUE(h.session->ended());
        } else {
            // A command after the fault proves it was read; the step still waits for its reply.
            EXPECT_TRUE(h.session->execute("Runtime.enable")) << "the session goes on";
            EXPECT_EQ(h.step.wait_for(0s), std::future_status::timeout);
            h.peer.link()->reply(held, stringResult("yours"));
            ASSERT_EQ(h.step.wait_for(3s), std::future_status::ready);
            auto err = h.step.get();
            EXPECT_FALSE(err) << err->message();
            EXPECT_EQ(h.value, "yours");
            EXPECT_FALSE(h.session->ended());
        }
        if (!c.line.empty())
            EXPECT_TRUE(log.waitFor(c.line, 2s)) << log.text();
        else
            EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    }
}

// The browser escapes text as UTF-16 code units; text that a page cut inside a character carries
// a lone half of a surrogate pair. Each lone half becomes U+FFFD, in replies and events alike, in
// keys and values; whole pairs stay the characters they encode.
TEST(MalformedTraffic, LoneSurrogateEscapesBecomeReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string bag = "\xF0\x9F\x91\x9C";  // U+1F45C, escaped as \ud83d\udc5c
    struct Case {
        const char* name;
        std::string escaped;  // the string as it stands between the quotes of the message
        std::string text;     // the decoded text
    };
    const std::vector<Case> cases{
        {"lone high surrogate at the very end of a string", R"(abc\ud83d)", "abc" + fffd},
        {"lone high surrogate before a character", R"(\ud83dx)", fffd + "x"},
        {"lone high surrogate before another escape", R"(\ud83d\u0041\ud83d\n)",
         fffd + "A" + fffd + "\n"},
        {"lone low surrogate at the start", R"(\udc5cabc)", fffd + "abc"},
        {"low then high", R"(\udc5c\ud83d)", fffd + fffd},
        {"a whole pair", R"(\ud83d\udc5c)", bag},
        {"a whole pair between lone halves", R"(\ud83d\ud83d\udc5c\udc5c)", fffd + bag + fffd},
        {"upper-case digits", R"(\uD83D!\uDC5C)", fffd + "!" + fffd},
        {"an escaped backslash starts no escape", R"(\\ud83d\udc5c)", "\\ud83d" + fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogCapture log;
        HeldStep h;
        std::mutex m;
        std::optional<Event> seen;
        auto listener = h.session->listen([&](const Event& e) {
            std::lock_guard lock(m);
            if (e.method == "Log.entryAdded") seen = e;
        });
        ASSERT_TRUE(h.start());
        const std::string id = std::to_string(h.heldCommand().at("id").as_int64());
        auto link = h.peer.link();
        link->sendText(R"({"method":"Log.entryAdded","sessionId":"SESSION-1","params":{")" +
                       c.escaped + R"(":{"text":")" + c.escaped + R"("}}})");
        link->sendText(R"({"id":)" + id +
                       R"(,"sessionId":"SESSION-1","result":{"result":{"type":"string","value":")" +
                       c.escaped + R"("}}})");
        ASSERT_EQ(h.step.wait_for(3s), std::future_status::ready);
        auto err = h.step.get();
        ASSERT_FALSE(err) << err->message();
        EXPECT_EQ(h.value, c.text);
        {
            std::lock_guard lock(m);
            ASSERT_TRUE(seen) << "the event came before the reply";
            ASSERT_EQ(seen->params.size(), 1u);
            EXPECT_EQ(seen->params.begin()->key(), c.text);
            EXPECT_EQ(seen->params.begin()->value().at("text").as_string(), c.text);
        }
        EXPECT_FALSE(h.session->ended());
        EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
    }
}

TEST(MalformedTraffic, TwentyMegabyteMessagesArriveWhole) {
    HeldStep h(60s);  // moving 40 MB through both ends is slow under the sanitizers
    std::atomic<std::size_t> seen{0};
    auto listener = h.session->listen([&](const Event& e) {
        if (e.method != "Log.entryAdded") return;
        const json::value* entry = e.params.if_contains("entry");
        const json::value* text =
            entry && entry->is_object() ? entry->get_object().if_contains("text") : nullptr;
        if (text && text->is_string()) seen = text->get_string().size();
    });
    ASSERT_TRUE(h.start());
    const std::size_t size = 20u * 1024 * 1024;
    auto link = h.peer.link();
    link->event("Log.entryAdded", {{"entry", json::object{{"text", std::string(size, 'e')}}}},
                "SESSION-1");
    link->reply(h.heldCommand(), stringResult(std::string(size, 'r')));
    ASSERT_EQ(h.step.wait_for(60s), std::future_status::ready);
    auto err = h.step.get();
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(h.value.size(), size);
    EXPECT_EQ(seen, size) << "the event came before the reply, in arrival order";
    EXPECT_FALSE(h.session->ended());
}

// A document as deep as real pages get (the browser's HTML parser nests up to 512 elements) is
// read whole at the attach; its nesting in JSON is twice as deep.
TEST(MalformedTraffic, ADeepDocumentIsReadAtTheAttach) {
    RunLogCapture log;
    PeerSession s;
    constexpr int depth = 512;
    json::object node{{"nodeId", 1000 + depth}, {"nodeType", 1}, {"nodeName", "SPAN"}};
    for (int i = depth - 1; i >= 0; --i) {
        json::object parent{{"nodeId", 1000 + i}, {"nodeType", 1}, {"nodeName", "DIV"}};
        parent["children"] = json::array{std::move(node)};
        node = std::move(parent);
    }
    json::object document = testing::BrowserModel::defaultDocument();
    json::object& body =
        document["children"].as_array()[0].as_object()["children"].as_array()[1].as_object();
    body["children"] = json::array{std::move(node)};
    s.peer.browser().document = std::move(document);

    ASSERT_TRUE(s.open());
    EXPECT_FALSE(s->ended());
    EXPECT_TRUE(s->pageState().withNode(
        1000 + depth, [](const NodeRecord& r) { EXPECT_EQ(r.nodeName, "SPAN"); }));
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace zelkora::session
