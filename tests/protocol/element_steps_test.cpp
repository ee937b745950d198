// The element steps against the scripted peer: the commands they send, in order and with their
// parameters, the element query's retry rules and the steps' failure texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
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
using testing::DevToolsPeer;
using testing::methodOf;
using testing::PeerLink;

// A command as the tab received it.
struct Cmd {
    // The command's method name, as `methodOf` reads it from the received message, for example
    // "DOM.focus".
    std::string method;
    // Stays an empty object when the message had no `params` or a non-object one, so comparisons
    // with literal objects still work.
    json::object params;
};

// #document(1) > HTML(2) > [HEAD(3), BODY(4) > the given children]
json::object documentWith(const json::array& bodyChildren) {
    // Walks `children[0]` (HTML) and then its `children[1]` (BODY), so this relies on the default
    // document listing HTML first, with HEAD before BODY under it.
    json::object doc = testing::BrowserModel::defaultDocument();
    json::object& body =
        doc["children"].as_array()[0].as_object()["children"].as_array()[1].as_object();
    body["children"] = bodyChildren;
    // Kept equal to the new list's length so the BODY record agrees with its own children.
    body["childNodeCount"] = bodyChildren.size();
    return doc;
}

// An element record (`nodeType` 1) whose parent is BODY (4), with `backendNodeId` equal to
// `nodeId`. `attributes` is the flat name, value, name, value list, so {"id", "price"} is one
// attribute.
json::object element(std::int64_t id, std::string name, json::array attributes) {
    return {{"nodeId", id},    {"parentId", 4},           {"backendNodeId", id},
            {"nodeType", 1},   {"nodeName", name},        {"localName", name},
            {"nodeValue", ""}, {"attributes", attributes}};
}

// The default page: INPUT#price(5) and A#link(6) with two "data-v" attributes, and P(7) without.
json::array defaultBody() {
    // Node ids 5, 6 and 7 are the ids that `FakePage::matches` returns, so the default selectors
    // resolve to these records.
    return {
        element(5, "INPUT", {"id", "price", "type", "text"}),
        element(6, "A", {"id", "link", "href", "/item/m1", "data-v", "first", "data-v", "second"}),
        element(7, "P", {})};
}

// The peer playing one attached page. Selectors are answered from `matches`; scripted answers
// queued in `queryAnswers` / `callAnswers` go first. Every answer runs on the peer's thread.
class FakePage {
  public:
    // Each handler with a script queue pops its front first, so a test scripts the first few
    // answers and later calls fall back to the defaults below. `DOM.resolveNode` and
    // `DOM.getContentQuads` have no queue.
    explicit FakePage(json::array body = defaultBody()) {
        peer.browser().document = documentWith(body);
        // An unknown selector, or one mapped to an empty list, gets `nodeId` 0; the query test
        // below shows the steps treat that as "no match yet" and retry.
        peer.on("DOM.querySelector", [this](const json::object& cmd, PeerLink& link) {
            if (auto script = next(queryAnswers)) return script(cmd, link);
            std::lock_guard lock(m);
            auto it = matches.find(testing::paramOf(cmd, "selector"));
            link.reply(cmd,
                       {{"nodeId", it == matches.end() || it->second.empty() ? 0 : it->second[0]}});
        });
        // Shares `queryAnswers` with `DOM.querySelector`, so a scripted answer goes to whichever
        // query arrives next. An unknown selector gets an empty `nodeIds` array.
        peer.on("DOM.querySelectorAll", [this](const json::object& cmd, PeerLink& link) {
            if (auto script = next(queryAnswers)) return script(cmd, link);
            std::lock_guard lock(m);
            json::array ids;
            if (auto it = matches.find(testing::paramOf(cmd, "selector")); it != matches.end())
                for (auto id : it->second) ids.push_back(id);
            link.reply(cmd, {{"nodeIds", ids}});
        });
        // The default box is 10 by 10, so the box-model half of the visible rule passes unless a
        // test queues an error.
        peer.on("DOM.getBoxModel", [this](const json::object& cmd, PeerLink& link) {
            if (auto script = next(boxAnswers)) return script(cmd, link);
            link.reply(cmd, {{"model", json::object{{"width", 10}, {"height", 10}}}});
        });
        // Derives the remote object id from the node id, "obj-5" for node 5, so tests can check
        // that the same id reaches `Runtime.callFunctionOn` and `Runtime.releaseObject`. It
        // touches no shared field, hence no lock.
        peer.on("DOM.resolveNode", [](const json::object& cmd, PeerLink& link) {
            const auto id = cmd.at("params").at("nodeId").as_int64();
            link.reply(cmd, {{"object", json::object{{"type", "object"},
                                                     {"subtype", "node"},
                                                     {"objectId", "obj-" + std::to_string(id)}}}});
        });
        // By default every page-script call yields the boolean true by value, which the visible
        // script takes as visible.
        peer.on("Runtime.callFunctionOn", [this](const json::object& cmd, PeerLink& link) {
            if (auto script = next(callAnswers)) return script(cmd, link);
            link.reply(cmd, {{"result", json::object{{"type", "boolean"}, {"value", true}}}});
        });
        // Replies the whole `quads` object as the result. The lock is taken because a test may
        // assign `quads` while the peer thread reads it.
        peer.on("DOM.getContentQuads", [this](const json::object& cmd, PeerLink& link) {
            std::lock_guard lock(m);
            link.reply(cmd, quads);
        });
    }

    // Opens the session and announces the page's execution context.
    Session& open(std::chrono::milliseconds elementTimeout = 5s) {
        // Set before the tab opens; the wait tests pass 200 ms, 1500 ms or 30 s here to bound
        // their element waits.
        tab.options.elementTimeout = elementTimeout;
        // `open()` does not announce the context itself; one test calls `tab.open()` without it to
        // show that steps wait for a context.
        EXPECT_TRUE(tab.open());
        announceContext();
        return *tab;
    }

    void announceContext() { EXPECT_TRUE(peer.announceContext(*tab)); }

    // What the steps sent: every command from the first element query on.
    std::vector<Cmd> stepCommands() const {
        // Keeps messages in arrival order, starting at the first whose method begins with
        // "DOM.querySelector". That drops everything the attach sent during `open()`.
        std::vector<Cmd> out;
        for (const auto& msg : peer.received()) {
            std::string method = methodOf(msg);
            // `rfind` at position 0 is a prefix test, so "DOM.querySelectorAll" also starts the
            // list.
            if (out.empty() && method.rfind("DOM.querySelector", 0) != 0) continue;
            const json::value* p = msg.if_contains("params");
            out.push_back({method, p && p->is_object() ? p->as_object() : json::object{}});
        }
        return out;
    }
    // Method names only, for order checks and for printing when a size assertion fails.
    std::vector<std::string> stepMethods() const {
        std::vector<std::string> out;
        for (const auto& c : stepCommands()) out.push_back(c.method);
        return out;
    }
    // Counts only commands from the first query on, since it is built on `stepCommands()`.
    std::size_t count(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& c : stepCommands()) n += c.method == method;
        return n;
    }

    // The result is captured by value, so the script outlives the test's locals and answers each
    // call it is given with the same result.
    static testing::Script replyWith(json::object result) {
        return [result](const json::object& cmd, PeerLink& link) { link.reply(cmd, result); };
    }
    // The steps' failure texts append the code in parentheses, so with the default code an error
    // "X" surfaces as "X (-32000)".
    static testing::Script fail(std::string message, std::int64_t code = -32000) {
        return [message, code](const json::object& cmd, PeerLink& link) {
            link.replyError(cmd, code, message);
        };
    }
    // Strings are typed "string"; anything else is labelled "boolean", which is all the tests pass
    // here.
    static testing::Script value(json::value v) {
        return replyWith({{"result", json::object{{"type", v.is_string() ? "string" : "boolean"},
                                                  {"value", v}}}});
    }

    // Guards `matches`, the three queues and `quads`, which both the test thread and the peer's
    // handler thread touch.
    std::mutex m;
    // Maps a selector to the node ids returned, in reply order. "a, p, input" answers 7, 6, 5,
    // unlike document order, so the attribute test can check that maps follow the reply.
    std::map<std::string, std::vector<std::int64_t>> matches{
        {"#price", {5}}, {"#link", {6}}, {"p", {7}}, {"a, p, input", {7, 6, 5}}};
    // Consumed by both query methods, one script per query.
    std::deque<testing::Script> queryAnswers;
    std::deque<testing::Script> boxAnswers;
    std::deque<testing::Script> callAnswers;
    // One rectangle from (10,20) to (110,60); the mean of its four corners is (60,40).
    json::object quads{{"quads", json::array{json::array{10, 20, 110, 20, 110, 60, 10, 60}}}};

    // Members are built in declaration order and destroyed in reverse. The tab, and with it the
    // peer thread that runs the handlers, is therefore destroyed before the maps and queues those
    // handlers read.
    testing::PeerSession tab;  // after what its scripts use
    // Bound after `tab` is built, so the constructor body can register handlers on it.
    DevToolsPeer& peer = tab.peer;

  private:
    // Returns an empty Script when the queue is empty, which the handlers' `if (auto script =
    // ...)` treats as "use the default". The popped script runs after the lock is released.
    testing::Script next(std::deque<testing::Script>& queue) {
        std::lock_guard lock(m);
        if (queue.empty()) return {};
        auto s = std::move(queue.front());
        queue.pop_front();
        return s;
    }
};

// The expected `Input.dispatchKeyEvent` params for one digit. Key codes are 48 plus the digit, so
// '4' gives 52 and '0' gives 48; only the "char" event carries `text` and `unmodifiedText`.
json::object keyEvent(const std::string& type, char digit) {
    const std::string d(1, digit);
    json::object p{{"type", type},
                   {"key", d},
                   {"code", "Digit" + d},
                   {"windowsVirtualKeyCode", 48 + (digit - '0')},
                   {"nativeVirtualKeyCode", 48 + (digit - '0')},
                   {"modifiers", 0}};
    if (type == "char") {
        p["text"] = d;
        p["unmodifiedText"] = d;
    }
    return p;
}

// Typing resolves the element, checks it is visible, focuses it and then sends keyDown, char and
// keyUp for each character in order.
TEST(ElementSteps, TypeTextFocusesThenSendsThreeKeyEventsPerDigit) {
    FakePage page;
    Session& s = page.open();
    auto err = run(s, {typeText("#price", "4900")});
    ASSERT_FALSE(err) << err->message();

    const auto cmds = page.stepCommands();
    // Six commands before typing: query, box model, resolve, call, release and focus. Then 4
    // digits times 3 events gives 12.
    ASSERT_EQ(cmds.size(), 6u + 12u) << ::testing::PrintToString(page.stepMethods());
    EXPECT_EQ(cmds[0].method, "DOM.querySelector");
    // The query runs against the document node, id 1, and the found node 5 is used by every later
    // command.
    EXPECT_EQ(cmds[0].params, (json::object{{"nodeId", 1}, {"selector", "#price"}}));
    // The visible rule: box model, then the visible script through the page-script call.
    EXPECT_EQ(cmds[1].method, "DOM.getBoxModel");
    // The box-model and resolve commands both target the found node.
    EXPECT_EQ(cmds[1].params, (json::object{{"nodeId", 5}}));
    EXPECT_EQ(cmds[2].method, "DOM.resolveNode");
    EXPECT_EQ(cmds[2].params, (json::object{{"nodeId", 5}}));
    EXPECT_EQ(cmds[3].method, "Runtime.callFunctionOn");
    // The script's body is only checked to be a string; every other parameter must match exactly.
    json::object call = cmds[3].params;
    EXPECT_TRUE(call["functionDeclaration"].is_string());
    call.erase("functionDeclaration");
    EXPECT_EQ(call,
              (json::object{{"objectId", "obj-5"}, {"silent", true}, {"returnByValue", true}}));
    // The remote object is released before the focus, so no object id outlives the visibility
    // check.
    EXPECT_EQ(cmds[4].method, "Runtime.releaseObject");
    EXPECT_EQ(cmds[4].params, (json::object{{"objectId", "obj-5"}}));
    EXPECT_EQ(cmds[5].method, "DOM.focus");
    EXPECT_EQ(cmds[5].params, (json::object{{"nodeId", 5}}));

    // Key events start right after the six commands above.
    std::size_t i = 6;
    for (char digit : std::string("4900")) {
        for (const char* type : {"keyDown", "char", "keyUp"}) {
            SCOPED_TRACE(std::string(1, digit) + " " + type);
            EXPECT_EQ(cmds[i].method, "Input.dispatchKeyEvent");
            EXPECT_EQ(cmds[i].params, keyEvent(type, digit));
            ++i;
        }
    }
}

// Calls 1 to 3 are the '4' events, call 4 is '9' keyDown and call 5, '9' char, fails. No keyUp for
// '9' and nothing for the zeros is sent, so exactly 5 key events reach the browser.
TEST(ElementSteps, AFailedKeyEventEndsTheTyping) {
    FakePage page;
    int keys = 0;
    page.peer.on("Input.dispatchKeyEvent", [&keys](const json::object& cmd, PeerLink& link) {
        if (++keys == 5) return link.replyError(cmd, -32602, "Invalid parameters");
        // Success with no result fields.
        link.reply(cmd);
    });
    Session& s = page.open();
    auto err = run(s, {typeText("#price", "4900")});
    ASSERT_TRUE(err);
    // The browser's message followed by its code in parentheses.
    EXPECT_EQ(err->message(), "Invalid parameters (-32602)");
    EXPECT_EQ(page.count("Input.dispatchKeyEvent"), 5u);
}

TEST(ElementSteps, TypeTextIntoAFileInputSetsItsFiles) {
    struct Case {
        const char* name;
        std::string nodeName;
        json::array attributes;
        bool file;
    };
    // A file input takes the typed text as its file list instead of key events. The type is read
    // from the node record's attributes, with the last repeat of a name counting, and only INPUT
    // nodes qualify.
    const std::vector<Case> cases{
        {"file input", "INPUT", {"type", "file"}, true},
        {"the last type attribute counts", "INPUT", {"type", "file", "type", "text"}, false},
        {"not an input", "DIV", {"type", "file"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page({element(5, c.nodeName, c.attributes)});
        Session& s = page.open();
        auto err = run(s, {typeText("#price", "12")});
        ASSERT_FALSE(err) << err->message();
        const auto cmds = page.stepCommands();
        // Query, box model, resolve, call and release come first in every case; the sixth command
        // decides the branch.
        ASSERT_GE(cmds.size(), 6u);
        if (c.file) {
            ASSERT_EQ(cmds.size(), 6u);
            EXPECT_EQ(cmds[5].method, "DOM.setFileInputFiles");
            // The whole text "12" becomes a single file path.
            EXPECT_EQ(cmds[5].params, (json::object{{"files", json::array{"12"}}, {"nodeId", 5}}));
        } else {
            EXPECT_EQ(cmds[5].method, "DOM.focus");
            // Two digits times three events.
            EXPECT_EQ(page.count("Input.dispatchKeyEvent"), 6u);
            EXPECT_EQ(page.count("DOM.setFileInputFiles"), 0u);
        }
    }
}

TEST(ElementSteps, ClickPressesAndReleasesAtTheMeanOfTheFirstQuad) {
    struct Case {
        const char* name;
        json::object quads;
        double x, y;  // ignored when the step must fail
        bool valid;
    };
    // The click point is the mean of all coordinate pairs in the first quad. Skewed: x =
    // (0+10+13+1)/4 = 6 and y = (0+0+7+5)/4 = 3. Four numbers form two pairs, (0.5,1.5) and
    // (2.0,2.5), giving (1.25,2.0). No quad, an empty quad, an odd count or no "quads" key all
    // fail.
    const std::vector<Case> cases{
        {"rectangle",
         {{"quads", json::array{json::array{10, 20, 110, 20, 110, 60, 10, 60}}}},
         60,
         40,
         true},
        {"skewed, later quads ignored",
         {{"quads", json::array{json::array{0, 0, 10, 0, 13, 7, 1, 5},
                                json::array{100, 100, 200, 100, 200, 200, 100, 200}}}},
         6,
         3,
         true},
        {"fractions", {{"quads", json::array{json::array{0.5, 1.5, 2.0, 2.5}}}}, 1.25, 2.0, true},
        {"no quad", {{"quads", json::array{}}}, 0, 0, false},
        {"empty quad", {{"quads", json::array{json::array{}}}}, 0, 0, false},
        {"odd count", {{"quads", json::array{json::array{1, 2, 3}}}}, 0, 0, false},
        {"no quads at all", {}, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page;
        // Set before `open()`, so the handler reads it only after the test is done writing it.
        page.quads = c.quads;
        Session& s = page.open();
        // The press hook runs once, right before the first mouse event.
        std::vector<std::size_t> sentAtPress;
        // The hook records how many step commands were sent when it ran. 7 means query, the four
        // visible-rule commands, scroll and quads, so it runs after the geometry and before the
        // press.
        auto err =
            run(s, {click("#link", [&] { sentAtPress.push_back(page.stepMethods().size()); })});

        // After the visible rule's five commands:
        const auto cmds = page.stepCommands();
        const auto all = page.stepMethods();
        ASSERT_GE(all.size(), 5u);
        // Drops the query and the four visible-rule commands.
        const std::vector<std::string> methods(all.begin() + 5, all.end());
        if (!c.valid) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), "invalid dimensions");
            // On invalid geometry the hook never runs and no mouse event is sent.
            EXPECT_EQ(sentAtPress, std::vector<std::size_t>{});
            EXPECT_EQ(methods, (std::vector<std::string>{"DOM.scrollIntoViewIfNeeded",
                                                         "DOM.getContentQuads"}));
            continue;
        }
        ASSERT_FALSE(err) << err->message();
        ASSERT_EQ(methods, (std::vector<std::string>{
                               "DOM.scrollIntoViewIfNeeded", "DOM.getContentQuads",
                               "Input.dispatchMouseEvent", "Input.dispatchMouseEvent"}));
        EXPECT_EQ(sentAtPress, std::vector<std::size_t>{7});
        // Scrolling and the quad request both target #link, node 6.
        EXPECT_EQ(cmds[5].params, (json::object{{"nodeId", 6}}));
        EXPECT_EQ(cmds[6].params, (json::object{{"nodeId", 6}}));
        // Press and release go to the same point with the same button, click count and modifiers.
        for (std::size_t i : {7u, 8u}) {
            json::object p = cmds[i].params;
            EXPECT_DOUBLE_EQ(p["x"].to_number<double>(), c.x);
            EXPECT_DOUBLE_EQ(p["y"].to_number<double>(), c.y);
            p.erase("x");
            p.erase("y");
            EXPECT_EQ(p, (json::object{{"type", i == 7 ? "mousePressed" : "mouseReleased"},
                                       {"button", "left"},
                                       {"clickCount", 1},
                                       {"modifiers", 0}}));
        }
    }
}

// Each attempt sends a fresh query. No match (`nodeId` 0), a node id with no record in the page
// state (99) and the error "Could not find node with given id" are all retried. "DOM Error while
// querying" ends the step on the first attempt.
TEST(ElementSteps, QueryAttemptsRepeatUntilTheyFindTheNodes) {
    struct Case {
        const char* name;
        std::vector<testing::Script> queryAnswers;  // then the page's own answer (node 6)
        std::string expected;                       // the step's error, "" for success
        std::size_t queries;
    };
    const auto none = FakePage::replyWith({{"nodeId", 0}});
    const auto unknown = FakePage::replyWith({{"nodeId", 99}});
    // Each retried answer costs one extra query before the default answer finds node 6; "no match
    // twice" takes 3.
    const std::vector<Case> cases{
        {"found at once", {}, "", 1},
        {"no match twice", {none, none}, "", 3},
        {"other query failures are retried",
         {FakePage::fail("Could not find node with given id")},
         "",
         2},
        {"a node without record is retried", {unknown, unknown}, "", 3},
        {"invalid selector fails at once",
         {FakePage::fail("DOM Error while querying")},
         "DOM Error while querying (-32000)",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page;
        // Scripted answers go first; the next query falls through to the page's own answer.
        page.queryAnswers.assign(c.queryAnswers.begin(), c.queryAnswers.end());
        Session& s = page.open();
        // A failed read leaves the holder as it was, so "before" shows the step wrote nothing.
        std::string holder = "before";
        auto err = run(s, {readAttribute("#link", "href", holder)});
        if (c.expected.empty()) {
            EXPECT_FALSE(err) << err->message();
            // The value comes from node 6's record, given as `href` = "/item/m1".
            EXPECT_EQ(holder, "/item/m1");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.expected);
            EXPECT_EQ(holder, "before");
        }
        // Every attempt queries afresh.
        EXPECT_EQ(page.count("DOM.querySelector"), c.queries);
        // `attempts` counts queries. `retries` is `attempts` minus one on success and 0 when the
        // first error ends the step.
        EXPECT_EQ(s.elementStats().attempts.load(), c.queries);
        EXPECT_EQ(s.elementStats().retries.load(), c.expected.empty() ? c.queries - 1 : 0u);
    }
}

// A failed visible check starts a whole new attempt, query included, so each failing box or script
// answer adds one query.
TEST(ElementSteps, TheVisibleRuleRepeatsUntilBoxAndScriptAgree) {
    struct Case {
        const char* name;
        std::vector<testing::Script> boxAnswers;
        std::vector<testing::Script> callAnswers;
        std::size_t queries;
    };
    // Two false results mean two failed attempts and a third that passes: 3 queries.
    const std::vector<Case> cases{
        {"no box model yet", {FakePage::fail("Could not compute box model.")}, {}, 2},
        {"not rendered yet", {}, {FakePage::value(false), FakePage::value(false)}, 3},
        {"script failing", {}, {FakePage::fail("Cannot find context with specified id")}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page;
        page.boxAnswers.assign(c.boxAnswers.begin(), c.boxAnswers.end());
        page.callAnswers.assign(c.callAnswers.begin(), c.callAnswers.end());
        Session& s = page.open();
        auto err = run(s, {waitVisible("#link")});
        EXPECT_FALSE(err) << err->message();
        EXPECT_EQ(page.count("DOM.querySelector"), c.queries);
    }
}

// With no match, attempts go at the 5 ms pace until the bound. The error names the selector and
// the bound, and has kind WaitTimeout.
TEST(ElementSteps, TheWaitEndsAtItsBoundOrWithTheSession) {
    {
        FakePage page;
        Session& s = page.open(200ms);
        // `Clock` is used unqualified inside namespace `session`, as in the other timing checks.
        const auto start = Clock::now();
        auto err = run(s, {waitVisible("#none")});
        const auto waited = Clock::now() - start;
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "waiting for \"#none\" timed out after 200ms");
        EXPECT_EQ(err->kind(), ErrorKind::WaitTimeout);
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 5s);
        // One query per 5 ms pause at the most; several of them in 200 ms.
        const auto queries = page.count("DOM.querySelector");
        // 200 ms at one query per 5 ms pause allows at most 40, plus slack of 2 for the first
        // query and the last one at the bound.
        EXPECT_GE(queries, 3u);
        EXPECT_LE(queries, 200u / 5u + 2u);
    }
    {
        // `release()` from another thread ends a wait whose 30 s bound is far off, with "context
        // canceled".
        FakePage page;
        Session& s = page.open(30s);
        auto releaser = std::async(std::launch::async, [&s] {
            std::this_thread::sleep_for(100ms);
            s.release();
        });
        const auto start = Clock::now();
        std::string holder;
        auto err = run(s, {readText("#none", holder)});
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "context canceled");
        EXPECT_TRUE(err->isCanceled());
        EXPECT_LT(Clock::now() - start, 5s);
        // Joins the releaser before the page and session go out of scope.
        releaser.wait_for(5s);
    }
}

TEST(ElementSteps, RepeatedBrowserErrorsBackOff) {
    // The browser answers every query with an error: the first attempts in a row go at the usual
    // pace of 5 ms, the later ones each twice as far apart as the one before, up to 250 ms. A
    // pause never ends early, so the gaps between the queries are at least the pauses.
    FakePage page;
    // The lock guards `queries` between the peer's handler thread and the checks below.
    std::mutex m;
    std::vector<Clock::time_point> queries;
    page.peer.on("DOM.querySelector", [&](const json::object& cmd, PeerLink& link) {
        {
            std::lock_guard lock(m);
            queries.push_back(Clock::now());
        }
        link.replyError(cmd, -32000, "Could not find node with given id");
    });
    Session& s = page.open(1500ms);
    auto err = run(s, {waitVisible("#link")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind(), ErrorKind::WaitTimeout);

    std::lock_guard lock(m);
    // At 5 ms each, 1.5 s would have taken some 300 queries; backing off, about 20.
    EXPECT_GE(queries.size(), 12u);
    EXPECT_LE(queries.size(), 30u);
    // The gap before the twelfth query is at least 10 ms, and each later gap doubles until the 250
    // ms cap.
    const std::vector<std::chrono::milliseconds> least{10ms, 20ms, 40ms, 80ms, 160ms, 250ms, 250ms};
    for (std::size_t k = 0; k < least.size() && 11 + k < queries.size(); ++k) {
        SCOPED_TRACE("after query " + std::to_string(11 + k));
        EXPECT_GE(queries[11 + k] - queries[10 + k], least[k]);
    }
}

TEST(ElementSteps, AStopConditionEndsTheWaitBeforeTheNextAttempt) {
    // A predicate on the page state plus a reason that goes into the error text. It is checked
    // before each attempt.
    const StopWhen onSignin{
        [](const PageState& page) { return page.url().starts_with("https://login.test/"); },
        "the tab is on the sign-in host"};
    struct Case {
        const char* name;
        std::function<Step(std::vector<AttributeMap>&)> step;
        bool onSigninFirst;    // the tab is there before the step starts
        std::string expected;  // the step's error, "" for success
    };
    // Each case gives the step, whether the tab is already on the sign-in host and the expected
    // text "stopped waiting for <selector>: <reason>". "li a" matches nothing, while "a, p, input"
    // matches three nodes.
    const std::vector<Case> cases{
        {"it holds from the start: nothing is queried",
         [&](auto&) { return waitVisible("#none", onSignin); }, true,
         "stopped waiting for \"#none\": the tab is on the sign-in host"},
        {"it comes to hold while the query waits for a match",
         [&](auto&) { return waitVisible("#none", onSignin); }, false,
         "stopped waiting for \"#none\": the tab is on the sign-in host"},
        {"it comes to hold while the query waits for the first of all matches",
         [&](auto& holder) { return readAllAttributes("li a", holder, onSignin); }, false,
         "stopped waiting for \"li a\": the tab is on the sign-in host"},
        {"it never holds: the step finds its nodes",
         [&](auto& holder) { return readAllAttributes("a, p, input", holder, onSignin); }, false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page;
        Session& s = page.open(30s);
        auto moveToSignin = [&] {
            // A `Page.frameNavigated` event on the attached session moves the page state's URL to
            // the sign-in host.
            page.peer.link()->event(
                "Page.frameNavigated",
                {{"frame", json::object{{"id", "FRAME-1"}, {"url", "https://login.test/signin"}}}},
                "SESSION-1");
        };
        if (c.onSigninFirst) {
            moveToSignin();
            // Waits in 50 ms slices, up to 5 s, until the session's page state shows the
            // navigation, so the step starts with the condition already true.
            const auto deadline = Clock::now() + 5s;
            while (!onSignin.holds(s.pageState()) && Clock::now() < deadline)
                (void)s.waitPageChange(s.pageState().version(), Clock::now() + 50ms);
        }
        std::vector<AttributeMap> holder;
        const auto start = Clock::now();
        // Runs the step on another thread so the test can navigate while the step waits.
        auto step = std::async(std::launch::async, [&] { return run(s, {c.step(holder)}); });
        if (!c.onSigninFirst && !c.expected.empty()) {
            // The step must still be waiting after 100 ms, which shows it only ends because of the
            // navigation.
            EXPECT_EQ(step.wait_for(100ms), std::future_status::timeout);
            moveToSignin();
        }
        ASSERT_EQ(step.wait_for(5s), std::future_status::ready);
        auto err = step.get();
        if (c.expected.empty()) {
            EXPECT_FALSE(err) << err->message();
            // One attribute map per matched node.
            EXPECT_EQ(holder.size(), 3u);
            continue;
        }
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.expected);
        EXPECT_TRUE(err->isWaitStopped());
        EXPECT_LT(Clock::now() - start, 5s) << "not the bound of 30 s";
        const auto queries = page.count("DOM.querySelector") + page.count("DOM.querySelectorAll");
        if (c.onSigninFirst) {
            EXPECT_EQ(queries, 0u);
        } else {
            // With 100 ms of waiting at the usual pace the step has queried more than once before
            // the navigation stops it.
            EXPECT_GE(queries, 2u);
        }
    }
}

TEST(ElementSteps, NothingIsQueriedBeforeTheFrameHasAContext) {
    FakePage page;
    // Opened without announcing an execution context.
    ASSERT_TRUE(page.tab.open());

    std::string holder;
    auto step = std::async(std::launch::async, [&] {
        return run(*page.tab, {readAttribute("#link", "href", holder)});
    });
    // The step blocks for 150 ms without sending any query.
    EXPECT_EQ(step.wait_for(150ms), std::future_status::timeout);
    EXPECT_EQ(page.count("DOM.querySelector"), 0u);

    // Once the context arrives, the waiting step queries and reads node 6's `href`.
    page.announceContext();
    ASSERT_EQ(step.wait_for(5s), std::future_status::ready);
    auto err = step.get();
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(holder, "/item/m1");
}

TEST(ElementSteps, NodesReportedJustBeforeTheReplyAreFound) {
    // As a browser does with a document fetched without parameters: the page state knows only
    // the document and its HTML element, and the path to every node that a query returns is
    // pushed level by level with DOM.setChildNodes right before the query's reply. A busy page's
    // attribute changes ahead of them keep the page state behind while the reply is already in,
    // yet the first query finds its nodes.
    constexpr int levels = 50;
    // DIVs 100 to 149 form a chain under BODY, and SPANs 150 and 151 sit under DIV 149.
    constexpr std::int64_t deepest = 100 + levels;  // SPAN below DIV(100) > ... > DIV(149)
    auto pushPath = [](PeerLink& link) {
        // Floods 5000 attribute changes before the node records, so the records reach the session
        // just ahead of the query reply.
        for (int i = 0; i < 5000; ++i)
            link.event("DOM.attributeModified",
                       {{"nodeId", 2}, {"name", "data-tick"}, {"value", std::to_string(i)}},
                       "SESSION-1");
        auto push = [&](std::int64_t parent, json::array nodes) {
            link.event("DOM.setChildNodes", {{"parentId", parent}, {"nodes", std::move(nodes)}},
                       "SESSION-1");
        };
        // HEAD and BODY go under HTML (2), then DIV 100 under BODY, then each DIV under the one
        // before, down to the two SPANs.
        push(2, {element(3, "HEAD", {}), element(4, "BODY", {})});
        push(4, {element(100, "DIV", {})});
        for (std::int64_t id = 100; id < deepest - 1; ++id) push(id, {element(id + 1, "DIV", {})});
        push(deepest - 1, {element(deepest, "SPAN", {"data-price", "4900"}),
                           element(deepest + 1, "SPAN", {"data-price", "3000"})});
    };
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "all matches" : "first match");
        json::object document = testing::BrowserModel::defaultDocument();
        // Drops HTML's children, so after attach the page state knows only the document and the
        // HTML element.
        document["children"].as_array()[0].as_object().erase("children");
        FakePage page;
        page.peer.browser().document = std::move(document);
        // Only the first query is scripted with pushes; any later query answers from here.
        page.matches["span"] = {deepest, deepest + 1};  // a query after the first: no pushes
        // Captures `all` by reference and uses the loop's current value. It replies `nodeIds` for
        // `querySelectorAll` and `nodeId` otherwise.
        page.queryAnswers.push_back([&](const json::object& cmd, PeerLink& link) {
            pushPath(link);
            if (all)
                link.reply(cmd, {{"nodeIds", json::array{deepest, deepest + 1}}});
            else
                link.reply(cmd, {{"nodeId", deepest}});
        });
        Session& s = page.open();
        // Checks the starting condition: BODY (4) is not yet in the page state.
        ASSERT_FALSE(s.pageState().hasNode(4)) << "the attach knows the document's top only";
        std::string price;
        std::vector<std::map<std::string, std::string>> maps;
        auto err = run(s, {all ? readAllAttributes("span", maps)
                               : readAttribute("span", "data-price", price)});
        ASSERT_FALSE(err) << err->message();
        if (all) {
            ASSERT_EQ(maps.size(), 2u);
            EXPECT_EQ(maps[0].at("data-price"), "4900");
            EXPECT_EQ(maps[1].at("data-price"), "3000");
        } else {
            EXPECT_EQ(price, "4900");
        }
        // Exactly one attempt, so no retry was needed even though the records arrived just before
        // the reply.
        EXPECT_EQ(s.elementStats().attempts.load(), 1u) << "found by the first query";
    }
}

TEST(ElementSteps, AttributesComeFromTheNodeRecords) {
    FakePage page;
    Session& s = page.open();
    std::string first;
    std::string missing = "unchanged";
    // `readAllAttributes` appends, so the earlier entry must stay first.
    std::vector<AttributeMap> all{{{"earlier", "entry"}}};
    auto err =
        run(s, {readAttribute("#link", "data-v", first), readAttribute("#link", "title", missing),
                readAllAttributes("a, p, input", all)});
    ASSERT_FALSE(err) << err->message();
    // With "data-v" given twice, `readAttribute` returns the first value, while the map built by
    // `readAllAttributes` ends up holding the second.
    EXPECT_EQ(first, "first");
    // An absent attribute is not an error and leaves the holder unchanged.
    EXPECT_EQ(missing, "unchanged");
    // One map per node in the order of the reply; the node without attributes gives an empty map.
    const std::vector<AttributeMap> want{
        {{"earlier", "entry"}},
        {},
        {{"id", "link"}, {"href", "/item/m1"}, {"data-v", "second"}},
        {{"id", "price"}, {"type", "text"}},
    };
    // The reply order 7, 6, 5 gives P (no attributes), then A, then INPUT.
    EXPECT_EQ(all, want);
    // Only the queries reach the browser: nothing is read through scripts.
    EXPECT_EQ(page.stepMethods(),
              (std::vector<std::string>{"DOM.querySelector", "DOM.querySelector",
                                        "DOM.querySelectorAll"}));
    const auto cmds = page.stepCommands();
    // `querySelectorAll` also queries from the document node, id 1.
    EXPECT_EQ(cmds[2].params, (json::object{{"nodeId", 1}, {"selector", "a, p, input"}}));
}

TEST(ElementSteps, PageScriptCallsAndTheirFailures) {
    // A `Runtime.callFunctionOn` reply carrying `exceptionDetails`. Its text, line:column and the
    // exception's description make up the error text "exception \"Uncaught\" (0:7): TypeError: x".
    const json::object exception{
        {"exceptionDetails",
         json::object{{"text", "Uncaught"},
                      {"lineNumber", 0},
                      {"columnNumber", 7},
                      {"exception", json::object{{"description", "TypeError: x"}}}}},
        {"result", json::object{{"type", "object"}}}};
    std::string text;
    struct Case {
        const char* name;
        Step step;
        testing::Script answer;
        json::array arguments;  // empty: none sent
        std::string expected;   // the step's error, "" for success
        bool released;          // Runtime.releaseObject follows the call
    };
    // `readValue` passes the property name "value"; `setValue` passes the name and the new value,
    // then compares the returned value with it, so "300" against "3000" fails. Release follows a
    // call that returned a value, but not an exception, an undefined result or a failed command.
    const std::vector<Case> cases{
        {"read value",
         readValue("#price", text),
         FakePage::value("3100"),
         {json::object{{"value", "value"}}},
         "",
         true},
        {"read value, script throws",
         readValue("#price", text),
         FakePage::replyWith(exception),
         {json::object{{"value", "value"}}},
         "could not retrieve attribute \"value\": exception \"Uncaught\" (0:7): TypeError: x",
         false},
        {"read value, undefined",
         readValue("#price", text),
         FakePage::replyWith({{"result", json::object{{"type", "undefined"}}}}),
         {json::object{{"value", "value"}}},
         "could not retrieve attribute \"value\": encountered an undefined value",
         false},
        {"set value",
         setValue("#price", "3000"),
         FakePage::value("3000"),
         {json::object{{"value", "value"}}, json::object{{"value", "3000"}}},
         "",
         true},
        {"set value, read back differs",
         setValue("#price", "3000"),
         FakePage::value("300"),
         {json::object{{"value", "value"}}, json::object{{"value", "3000"}}},
         "could not set value on node 5",
         true},
        {"read text, command fails",
         readText("#price", text),
         FakePage::fail("Cannot find context with specified id"),
         {},
         "Cannot find context with specified id (-32000)",
         false},
        {"blur", blur("#price"), FakePage::value(true), {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePage page;
        // Only the first page-script call is scripted; steps here make just one.
        page.callAnswers.push_back(c.answer);
        Session& s = page.open();
        // Reset per case so a failing step can be seen to leave the holder alone.
        text = "kept";
        auto err = run(s, {c.step});
        if (c.expected.empty()) {
            EXPECT_FALSE(err) << err->message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.expected);
            EXPECT_EQ(text, "kept");
        }
        std::vector<std::string> want{"DOM.querySelector", "DOM.resolveNode",
                                      "Runtime.callFunctionOn"};
        if (c.released) {
            // Queued before the step returned; nobody waits for its reply.
            EXPECT_TRUE(page.peer.waitForMethod("Runtime.releaseObject"));
            want.push_back("Runtime.releaseObject");
        }
        // Page-script steps skip the visible rule: query, resolve and call, then the optional
        // release.
        EXPECT_EQ(page.stepMethods(), want);
        const auto cmds = page.stepCommands();
        ASSERT_GE(cmds.size(), 3u);
        const json::object& call = cmds[2].params;
        // `arguments` is sent only by steps that pass values; `readText` and `blur` send none.
        EXPECT_EQ(call.contains("arguments"), !c.arguments.empty());
        if (!c.arguments.empty()) {
            EXPECT_EQ(call.at("arguments"), c.arguments);
        }
        EXPECT_EQ(call.at("silent"), true);
        EXPECT_EQ(call.at("returnByValue"), true);
    }
    // The read value went to its holder.
    FakePage page;
    // A separate page checks that a successful `readValue` writes the returned string.
    page.callAnswers.push_back(FakePage::value("3100"));
    Session& s = page.open();
    ASSERT_FALSE(run(s, {readValue("#price", text)}));
    EXPECT_EQ(text, "3100");
}

TEST(ElementSteps, TheReleaseIsSentButItsReplyIsNotWaitedFor) {
    // A browser that never answers the release holds up neither the step nor the next one; the
    // late reply (none here) would simply be dropped.
    FakePage page;
    // The release handler never replies.
    page.peer.on("Runtime.releaseObject", [](const json::object&, PeerLink&) {});
    page.callAnswers = {FakePage::value("4900"), FakePage::value("4900")};
    Session& s = page.open();
    std::string first;
    std::string second;
    const auto start = Clock::now();
    auto err = run(s, {readText("#price", first), readText("#price", second)});
    ASSERT_FALSE(err) << err->message();
    // Both steps end well inside one command limit, so neither waited on an unanswered release.
    EXPECT_LT(Clock::now() - start, 2s);  // the command limit is 5 s
    EXPECT_EQ(second, "4900");
    const auto deadline = Clock::now() + 5s;
    // Polls for up to 5 s, since the releases are sent without being awaited and may arrive after
    // the steps return.
    while (page.count("Runtime.releaseObject") < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Each read runs query, resolve, call and release, and the second starts only after the
    // first's release was sent.
    EXPECT_EQ(
        page.stepMethods(),
        (std::vector<std::string>{"DOM.querySelector", "DOM.resolveNode", "Runtime.callFunctionOn",
                                  "Runtime.releaseObject", "DOM.querySelector", "DOM.resolveNode",
                                  "Runtime.callFunctionOn", "Runtime.releaseObject"}));
}

}  // namespace
}  // namespace zelkora::session
