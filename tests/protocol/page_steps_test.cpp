// The page steps against the scripted peer: the navigate step's event rules, evaluation and
// value decoding, the pause step and the step list runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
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
using testing::methodOf;
using testing::PeerLink;

// The navigation wait every PageSession starts with. kTimedOut spells it out as "400ms", so
// changing one means changing the other, and AFailedRequestWithoutLoadEndsOnlyWithTheWait measures
// its elapsed time against this value with 50ms of slack.
constexpr auto kNavigationLimit = 400ms;

// The scripted peer and a session whose navigations wait kNavigationLimit.
struct PageSession : testing::PeerSession {
    // The target defaults to the existing tab "PAGE-1"; OnANewWindowTheFirstTopLevelFrameIsWatched
    // passes "" so the opening creates a new window, which has no top-level frame until its first
    // navigation.
    explicit PageSession(std::string target = "PAGE-1") : PeerSession(std::move(target)) {
        // Set in the constructor, so it is in force before the session opens; tests that need a
        // long wait overwrite it with 30s after construction and before open().
        options.navigationTimeout = kNavigationLimit;
    }
};

// One scripted peer event: a DevTools method and its params, which the loops below send on session
// "SESSION-1" in the listed order.
struct Ev {
    std::string method;
    json::object params;
};

// requestId and loader are separate so a case can give a document request an id unlike its loader,
// as request(F, "R1", "L") does; type "Image" marks a request the step must not follow even when
// it fails.
Ev request(std::string frame, std::string requestId, std::string loader,
           std::string type = "Document") {
    return {"Network.requestWillBeSent",
            {{"frameId", frame},
             {"requestId", requestId},
             {"loaderId", loader},
             {"type", type},
             {"documentURL", "http://site.test/"}}};
}
// With name "init" this is the event the cases rely on to name the loader the step watches;
// document requests that came earlier are looked at again once it arrives.
Ev lifecycle(std::string frame, std::string name, std::string loader) {
    return {"Page.lifecycleEvent",
            {{"frameId", frame}, {"name", name}, {"loaderId", loader}, {"timestamp", 1.5}}};
}
// Page.loadEventFired names neither frame nor loader; the cases show it ends the step only once
// "init" has named the loader, and a load seen before that is not counted later.
Ev load() {
    return {"Page.loadEventFired", {{"timestamp", 2.5}}};
}
// Page.frameStoppedLoading ends the step only for the watched frame and only after "init"; for
// another frame, or before "init", the step runs into the timeout.
Ev stopped(std::string frame) {
    return {"Page.frameStoppedLoading", {{"frameId", frame}}};
}
// With canceled true the step ends at once with errorText; with canceled false the same error is
// reported only when the load event or the end of the wait comes, per the cases and
// AFailedRequestWithoutLoadEndsOnlyWithTheWait.
Ev failed(std::string requestId, std::string text, bool canceled) {
    return {"Network.loadingFailed",
            {{"requestId", requestId},
             {"errorText", text},
             {"canceled", canceled},
             {"type", "Document"}}};
}
// parentId is added only for a non-empty parent, so navigated(F) is a top-level frame and
// navigated("FRAME-2", F) a child; a new top-level frame takes over as the watched frame, a child
// does not.
Ev navigated(std::string frame, std::string parent = {}) {
    json::object f{{"id", frame}, {"loaderId", "L"}, {"url", "http://site.test/"}};
    if (!parent.empty()) f["parentId"] = parent;
    return {"Page.frameNavigated", {{"frame", f}}};
}
// Before any loader is known, a same-document navigation of any frame ends the step with success;
// once a document request has named the loader it no longer does.
Ev within(std::string frame) {
    return {"Page.navigatedWithinDocument", {{"frameId", frame}, {"url", "http://site.test/#a"}}};
}
// Used only in the typical case, where it neither ends nor fails the step.
Ev response(std::string requestId) {
    return {"Network.responseReceived",
            {{"requestId", requestId}, {"loaderId", "L"}, {"type", "Document"}}};
}

// The timeout error text; cases that expect it also require isTimeout(), and every other expected
// error must not be a timeout.
const std::string kTimedOut = "navigation to \"http://site.test/\" timed out after 400ms";

// Each case scripts the peer's answer to Page.navigate and checks the step's outcome; "" in
// expected means no error.
TEST(Navigate, EventSequencesAndTheirOutcomes) {
    struct Case {
        const char* name;
        std::vector<Ev> before;  // sent before the Page.navigate reply
        std::vector<Ev> after;   // sent after it
        std::string expected;    // "" for success
    };
    // F is both the frame named in the Page.navigate reply and the frame the events name, so it
    // starts as the watched frame.
    const std::string F = "FRAME-1";
    // Worked reading of one case: in "early events replayed once init names the loader" the
    // request R1 comes before any loader is known; when init names loader L the held request is
    // matched to it, so R1's cancelled failure ends the step with its error rather than the
    // timeout.
    const std::vector<Case> cases{
        {"typical load",
         {},
         {request(F, "L", "L"), response("L"), navigated(F), lifecycle(F, "init", "L"),
          lifecycle(F, "DOMContentLoaded", "L"), load()},
         ""},
        {"events before the reply",
         {request(F, "L", "L"), navigated(F), lifecycle(F, "init", "L"), load()},
         {},
         ""},
        {"early events replayed once init names the loader",
         {},
         {request(F, "R1", "L"), lifecycle(F, "init", "L"), failed("R1", "net::ERR_ABORTED", true)},
         "page load error net::ERR_ABORTED"},
        {"load before init is passed over",
         {},
         {request(F, "L", "L"), load(), lifecycle(F, "init", "L")},
         kTimedOut},
        {"load held back before init is passed over",
         {},
         {load(), lifecycle(F, "init", "L")},
         kTimedOut},
        {"stopped loading of the watched frame after init",
         {},
         {request(F, "L", "L"), lifecycle(F, "init", "L"), stopped(F)},
         ""},
        {"stopped loading before init",
         {},
         {request(F, "L", "L"), stopped(F), lifecycle(F, "init", "L")},
         kTimedOut},
        {"stopped loading of another frame",
         {},
         {request(F, "L", "L"), lifecycle(F, "init", "L"), stopped("CHILD")},
         kTimedOut},
        {"init of another frame names no loader",
         {},
         {lifecycle("CHILD", "init", "LX"), load()},
         kTimedOut},
        {"request of another frame names no loader",
         {},
         {request("CHILD", "L", "L"), load()},
         kTimedOut},
        {"within document before the loader", {}, {within(F)}, ""},
        {"within document of any frame", {}, {within("CHILD")}, ""},
        {"within document after the loader is passed over",
         {},
         {request(F, "L", "L"), within(F)},
         kTimedOut},
        {"a new top-level frame becomes the watched one",
         {},
         {navigated("FRAME-2"), lifecycle("FRAME-2", "init", "L2"), stopped("FRAME-2")},
         ""},
        {"a child frame does not",
         {},
         {navigated("FRAME-2", F), lifecycle("FRAME-2", "init", "L2"), stopped("FRAME-2")},
         kTimedOut},
        {"cancelled document request ends at once",
         {},
         {request(F, "L", "L"), lifecycle(F, "init", "L"), failed("L", "net::ERR_ABORTED", true)},
         "page load error net::ERR_ABORTED"},
        {"failed document request waits for the load",
         {},
         {request(F, "L", "L"), lifecycle(F, "init", "L"),
          failed("L", "net::ERR_NAME_NOT_RESOLVED", false), load()},
         "page load error net::ERR_NAME_NOT_RESOLVED"},
        {"failure of another request is passed over",
         {},
         {request(F, "L", "L"), request(F, "IMG", "L", "Image"), lifecycle(F, "init", "L"),
          failed("IMG", "net::ERR_FAILED", true), load()},
         ""},
        {"a document request of another loader is not followed",
         {},
         {request(F, "L", "L"), request(F, "OTHER", "L9"), lifecycle(F, "init", "L"),
          failed("OTHER", "net::ERR_ABORTED", true), load()},
         ""},
    };
    // A fresh PageSession per case keeps one case's peer script, events and outcome out of the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageSession s;
        // The script captures c by reference; it is only called while run() below is in progress,
        // so the case outlives it. Sending some events before the reply checks that they are not
        // lost when they precede the command's answer.
        s.peer.on("Page.navigate", [&](const json::object& cmd, PeerLink& link) {
            for (const auto& e : c.before) link.event(e.method, e.params, "SESSION-1");
            link.reply(cmd, {{"frameId", F}, {"loaderId", "L"}});
            for (const auto& e : c.after) link.event(e.method, e.params, "SESSION-1");
        });
        // No open() first: run() opens the session itself before its steps.
        auto err = run(*s, {navigate("http://site.test/")});
        if (c.expected.empty()) {
            // The streamed message is evaluated only when the expectation fails, that is when err
            // holds an error, so it never dereferences an empty err.
            EXPECT_FALSE(err) << err->message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.expected);
            // Page load errors are not timeouts; only the end of the wait sets isTimeout().
            EXPECT_EQ(err->isTimeout(), c.expected == kTimedOut);
        }
        // Checks the command the peer received: params carry only the url, and the command goes to
        // the tab's session rather than the browser.
        auto cmd = s.peer.waitForMethod("Page.navigate");
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->at("params").as_object(), (json::object{{"url", "http://site.test/"}}));
        EXPECT_EQ(cmd->at("sessionId").as_string(), "SESSION-1");
    }
}

// A non-cancelled document failure with no load event after it: the step still returns the page
// load error, not the timeout text, but only once the navigation wait has run out.
TEST(Navigate, AFailedRequestWithoutLoadEndsOnlyWithTheWait) {
    PageSession s;
    s.peer.on("Page.navigate", [](const json::object& cmd, PeerLink& link) {
        link.reply(cmd, {{"frameId", "FRAME-1"}, {"loaderId", "L"}});
        for (const auto& e : {request("FRAME-1", "L", "L"), lifecycle("FRAME-1", "init", "L"),
                              failed("L", "net::ERR_NAME_NOT_RESOLVED", false)})
            link.event(e.method, e.params, "SESSION-1");
    });
    // Opening first keeps the attach commands out of the measured time.
    ASSERT_TRUE(s.open());
    const auto start = std::chrono::steady_clock::now();
    auto err = run(*s, {navigate("http://site.test/")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "page load error net::ERR_NAME_NOT_RESOLVED");
    // At least 400ms - 50ms = 350ms, so the failure event alone did not end the step.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kNavigationLimit - 50ms);
}

// Errors carried by the Page.navigate reply end the step without waiting for any event, checked
// against a 30s navigation limit.
TEST(Navigate, ReplyErrorsFailAtOnce) {
    struct Case {
        const char* name;
        testing::Script script;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"errorText in the reply",
         [](const json::object& cmd, PeerLink& link) {
             // A reply that succeeds at protocol level but carries errorText still fails the step
             // as a page load error.
             link.reply(cmd, {{"frameId", "FRAME-1"},
                              {"loaderId", "L"},
                              {"errorText", "net::ERR_CONNECTION_REFUSED"}});
         },
         "page load error net::ERR_CONNECTION_REFUSED"},
        {"refused command",
         [](const json::object& cmd, PeerLink& link) {
             // A protocol error reply is reported as "message (code)" with no page load prefix.
             link.replyError(cmd, -32000, "Cannot navigate to invalid URL");
         },
         "Cannot navigate to invalid URL (-32000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageSession s;
        s.peer.on("Page.navigate", c.script);
        // Overwritten before open(); with 30s, ending under the 5s bound below shows the step did
        // not wait for the limit.
        s.options.navigationTimeout = 30s;
        ASSERT_TRUE(s.open());
        const auto start = std::chrono::steady_clock::now();
        auto err = run(*s, {navigate("http://site.test/")});
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// Events read before the step starts must not count for it, and a step waiting on events ends when
// the session is released.
TEST(Navigate, SeesNoEventFromBeforeItStartedAndEndsWithTheSession) {
    PageSession s;
    s.peer.on("Page.navigate", [](const json::object& cmd, PeerLink& link) {
        link.reply(cmd, {{"frameId", "FRAME-1"}, {"loaderId", "L"}});
    });
    s.options.navigationTimeout = 30s;
    ASSERT_TRUE(s.open());
    // An old navigation's events, read before the step starts (the command after them proves it).
    auto link = s.peer.link();
    // These three would end a navigation with success if the step took them as its own: a
    // same-document change, init for loader "L" and the load event.
    for (const auto& e : {within("FRAME-1"), lifecycle("FRAME-1", "init", "L"), load()})
        link->event(e.method, e.params, "SESSION-1");
    ASSERT_TRUE(s->execute("Runtime.enable"));

    // Runs on another thread since the step blocks; capturing by reference holds because the
    // future is waited on below.
    auto step =
        std::async(std::launch::async, [&] { return run(*s, {navigate("http://site.test/")}); });
    // Still running after 300ms: the old events did not end it, and with a 30s limit nothing else
    // would yet.
    EXPECT_EQ(step.wait_for(300ms), std::future_status::timeout);
    // Releasing from the test thread ends the waiting step with "context canceled" long before the
    // 30s limit.
    s->release();
    ASSERT_EQ(step.wait_for(3s), std::future_status::ready);
    auto err = step.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "context canceled");
}

TEST(Navigate, OnANewWindowTheFirstTopLevelFrameIsWatched) {
    // A new window has no top-level frame before its first navigation, and the browser reports the
    // document request and "init" before Page.frameNavigated: the held events are looked at again
    // once the frame is known, from Page.frameNavigated or from the Page.navigate reply.
    struct Case {
        const char* name;
        std::vector<Ev> before;
        // "" leaves frameId out of the reply, so the frame becomes known only from
        // Page.frameNavigated.
        std::string replyFrame;
        std::vector<Ev> after;
        std::string expected;
    };
    const std::string N = "NEW-1";
    const std::vector<Case> cases{
        {"browser order",
         {request(N, "L", "L"), lifecycle(N, "init", "L")},
         N,
         {navigated(N), load()},
         ""},
        {"frame known from Page.frameNavigated only",
         {request(N, "L", "L"), lifecycle(N, "init", "L")},
         "",
         {navigated(N), load()},
         ""},
        {"frame known from the reply only",
         {request(N, "L", "L"), lifecycle(N, "init", "L")},
         N,
         {stopped(N)},
         ""},
        {"load before init still passed over",
         {load(), lifecycle(N, "init", "L")},
         N,
         {},
         kTimedOut},
        {"cancelled document request",
         {request(N, "L", "L"), lifecycle(N, "init", "L")},
         N,
         {navigated(N), failed("L", "net::ERR_ABORTED", true)},
         "page load error net::ERR_ABORTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty target makes the opening create a new window rather than attach to PAGE-1.
        PageSession s("");
        s.peer.on("Page.navigate", [&](const json::object& cmd, PeerLink& link) {
            for (const auto& e : c.before) link.event(e.method, e.params, "SESSION-1");
            // The reply names loader "L", the same loader the held init events name.
            json::object reply{{"loaderId", "L"}};
            if (!c.replyFrame.empty()) reply["frameId"] = c.replyFrame;
            link.reply(cmd, reply);
            for (const auto& e : c.after) link.event(e.method, e.params, "SESSION-1");
        });
        auto err = run(*s, {navigate("http://site.test/")});
        if (c.expected.empty()) {
            EXPECT_FALSE(err) << err->message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.expected);
        }
    }
}

// ---- Evaluation ----

struct EvalCase {
    const char* name;
    std::string reply;     // the Runtime.evaluate result as JSON
    char kind;             // 'i' integer, 'b' boolean, 's' text
    std::string expected;  // the decoded value as text, or the error's message when failing
    bool fails;
};

// The evaluate step decodes result.value into the holder's type without conversion: a whole number
// into an integer, true or false into a boolean, a string into text. A missing value, as with
// unserializableValue NaN, reads as null. exceptionDetails wins over result and gives the quoted
// text, inner quotes escaped, with (line:column), followed by ": " and the exception's description
// when an exception object is present.
TEST(Evaluate, DecodesValuesAndReportsExceptions) {
    const std::vector<EvalCase> cases{
        {"integer", R"({"result":{"type":"number","value":42,"description":"42"}})", 'i', "42",
         false},
        {"negative", R"({"result":{"type":"number","value":-7}})", 'i', "-7", false},
        {"fraction", R"({"result":{"type":"number","value":4.5}})", 'i',
         "cannot decode JSON number 4.5 into an integer", true},
        {"text into integer", R"({"result":{"type":"string","value":"42"}})", 'i',
         "cannot decode JSON string \"42\" into an integer", true},
        {"boolean", R"({"result":{"type":"boolean","value":true}})", 'b', "true", false},
        {"number into boolean", R"({"result":{"type":"number","value":1}})", 'b',
         "cannot decode JSON number 1 into a boolean", true},
        {"text", R"({"result":{"type":"string","value":"héllo \"x\"\n"}})", 's', "héllo \"x\"\n",
         false},
        {"empty text", R"({"result":{"type":"string","value":""}})", 's', "", false},
        {"object into text", R"({"result":{"type":"object","value":{"a":1}}})", 's',
         "cannot decode JSON object {\"a\":1} into a string", true},
        {"undefined", R"({"result":{"type":"undefined"}})", 'i', "encountered an undefined value",
         true},
        {"null", R"({"result":{"type":"object","subtype":"null","value":null}})", 's',
         "encountered a null value", true},
        {"no value", R"({"result":{"type":"number","unserializableValue":"NaN"}})", 'i',
         "encountered a null value", true},
        {"exception with object",
         R"({"result":{"type":"object","subtype":"error"},
             "exceptionDetails":{"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":6,
               "exception":{"type":"object","subtype":"error","className":"ReferenceError",
                            "description":"ReferenceError: nope is not defined\n    at <anonymous>:1:7"}}})",
         'i',
         "exception \"Uncaught\" (0:6): ReferenceError: nope is not defined\n    at "
         "<anonymous>:1:7",
         true},
        {"exception without object",
         R"({"result":{"type":"undefined"},
             "exceptionDetails":{"exceptionId":2,"text":"Uncaught SyntaxError: \"x\"","lineNumber":3,"columnNumber":1}})",
         's', "exception \"Uncaught SyntaxError: \\\"x\\\"\" (3:1)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageSession s;
        const json::object reply = json::parse(c.reply).as_object();
        // Opening the session sends Runtime.evaluate of "self"; answering it with a Window object
        // keeps the session a page rather than a worker, and every other expression gets the
        // case's reply.
        s.peer.on("Runtime.evaluate", [&](const json::object& cmd, PeerLink& link) {
            if (testing::paramOf(cmd, "expression") == "self")
                return link.reply(
                    cmd, {{"result", json::object{{"type", "object"}, {"className", "Window"}}}});
            link.reply(cmd, reply);
        });
        // Starting values that the failing cases check stay untouched.
        std::int64_t i = -1;
        bool b = false;
        std::string t = "unchanged";
        // evaluate() is given the holder by reference and decodes into its type, so the kind
        // selects both the overload and the holder the case reads back.
        Step step = c.kind == 'i'   ? evaluate("expr()", i)
                    : c.kind == 'b' ? evaluate("expr()", b)
                                    : evaluate("expr()", t);
        auto err = run(*s, {step});
        if (c.fails) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.expected);
            // Checked for every failing case whatever its kind; a holder of another kind is never
            // written, so these pass trivially there.
            EXPECT_EQ(i, -1);
            EXPECT_EQ(t, "unchanged") << "the holder is written only on success";
        } else {
            ASSERT_FALSE(err) << err->message();
            // Turns the written holder into text so every kind compares against expected.
            const std::string got = c.kind == 'i'   ? std::to_string(i)
                                    : c.kind == 'b' ? (b ? "true" : "false")
                                                    : t;
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Checks the exact Runtime.evaluate params each evaluation step sends, and that the location and
// title steps write the decoded reply.
TEST(Evaluate, ParametersOfTheEvaluationSteps) {
    PageSession s;
    s.peer.on("Runtime.evaluate", [](const json::object& cmd, PeerLink& link) {
        if (testing::paramOf(cmd, "expression") == "self")
            return link.reply(
                cmd, {{"result", json::object{{"type", "object"}, {"className", "Window"}}}});
        link.reply(cmd, {{"result", json::object{{"type", "string"}, {"value", "v"}}}});
    });
    ASSERT_TRUE(s.open());
    // Counts the opening's commands so only the four steps' commands are compared below.
    const auto before = s.peer.received().size();
    std::string a, b, location, title;
    ASSERT_FALSE(run(*s, {evaluate("1 + 1", a), consoleEvaluate("$('x')", b),
                          readLocation(location), readTitle(title)}));
    auto received = s.peer.received();
    // Exactly one command per step.
    ASSERT_EQ(received.size(), before + 4);
    // The extra params of the console form; the plain evaluate sends only expression and
    // returnByValue.
    const json::object console{{"objectGroup", "console"}, {"includeCommandLineAPI", true}};
    auto expect = [&](std::size_t k, const std::string& expression, bool isConsole) {
        json::object params{{"expression", expression}, {"returnByValue", true}};
        if (isConsole)
            for (const auto& [key, value] : console) params[key] = value;
        const auto& m = received[before + k];
        EXPECT_EQ(methodOf(m), "Runtime.evaluate");
        EXPECT_EQ(m.at("params").as_object(), params);
        EXPECT_EQ(m.at("sessionId").as_string(), "SESSION-1");
    };
    expect(0, "1 + 1", false);
    expect(1, "$('x')", true);
    // readLocation and readTitle use the console form with fixed expressions.
    expect(2, "document.location.toString()", true);
    expect(3, "document.title", true);
    EXPECT_EQ(location, "v");
    EXPECT_EQ(title, "v");
}

// ---- Pause and the runner ----

TEST(Pause, SendsNothingAndLastsItsDuration) {
    PageSession s;
    ASSERT_TRUE(s.open());
    const auto before = s.peer.received().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(run(*s, {pause(300ms)}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    // The lower bound shows the full duration was waited; 3s is slack for a loaded machine.
    EXPECT_LT(took, 3s);
    // No command is sent for a pause.
    EXPECT_EQ(s.peer.received().size(), before);
}

// A failing step ends the run: later steps are neither sent nor run, and the error is the step's
// own text.
TEST(StepList, StopsAtTheFirstFailureWithItsErrorUnchanged) {
    PageSession s;
    s.peer.on("Runtime.evaluate", [](const json::object& cmd, PeerLink& link) {
        const std::string e = testing::paramOf(cmd, "expression");
        if (e == "self")
            return link.reply(
                cmd, {{"result", json::object{{"type", "object"}, {"className", "Window"}}}});
        if (e == "throw")
            return link.reply(
                cmd,
                {{"result", json::object{{"type", "object"}}},
                 {"exceptionDetails",
                  json::object{{"text", "Uncaught"}, {"lineNumber", 1}, {"columnNumber", 2}}}});
        link.reply(cmd, {{"result", json::object{{"type", "number"}, {"value", 5}}}});
    });
    // Zero starting values: second stays 0 because a failed evaluation writes nothing, third
    // because its step never runs.
    std::int64_t first = 0, second = 0, third = 0;
    auto err =
        run(*s, {evaluate("five", first), evaluate("throw", second), evaluate("five", third)});
    ASSERT_TRUE(err);
    // The step's exception text passes through run() unchanged, with no prefix for the step's
    // place in the list.
    EXPECT_EQ(err->message(), "exception \"Uncaught\" (1:2)");
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(third, 0);
    // Counts every Runtime.evaluate the peer saw, the opening's one included.
    auto methods = s.peer.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Runtime.evaluate"), 3)
        << "self, five, throw";
    // The session stays usable after a failed step.
    EXPECT_FALSE(run(*s, {evaluate("five", third)}));
    // The retried step wrote its result, so the failure left the session working.
    EXPECT_EQ(third, 5);
}

}  // namespace
}  // namespace zelkora::session
