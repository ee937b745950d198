// The attached tab against the scripted peer: attach sequences, worker detection, the opening's
// error texts, releases, loss of the connection, event handlers and the page state.
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/steps.hpp"
#include "support/devtools_peer.hpp"
#include "support/peer_session.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::methodOf;
using testing::PeerLink;
using testing::PeerSession;
using testing::RunLogCapture;

// One expected command: method, params, and whether it goes to the tab.
struct Sent {
    std::string method;
    json::object params;
    // true: the command must carry the tab's sessionId; false: it must carry none, as commands to
    // the browser itself do.
    bool toTab;
};

// Compares the first expected.size() commands the peer received, one by one, with the expected
// ones; since ids must run 1, 2, 3 and on, the list has to start at the session's first command.
// Commands past the expected ones are not looked at, so callers check the total count themselves.
void expectSequence(const std::vector<json::object>& received, const std::vector<Sent>& expected,
                    const std::string& sessionId) {
    // An ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_GE(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Numbers the command from 1 in any failure message, matching its expected id.
        SCOPED_TRACE("command " + std::to_string(i + 1) + " " + expected[i].method);
        const auto& m = received[i];
        // The session numbers its commands from 1 with no gaps.
        EXPECT_EQ(m.at("id").as_int64(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(methodOf(m), expected[i].method);
        EXPECT_EQ(m.at("params").as_object(), expected[i].params);
        if (expected[i].toTab) {
            ASSERT_TRUE(m.contains("sessionId"));
            EXPECT_EQ(m.at("sessionId").as_string(), sessionId);
        } else {
            EXPECT_FALSE(m.contains("sessionId"));
        }
    }
}

// Enabling commands for a page target, in the order sent after attachPrefix; a worker gets only
// the first two, as AWorkerGetsOnlyTheLogAndNetworkDomains checks.
const std::vector<Sent> kPageEnables{
    {"Log.enable", {}, true},
    {"Network.enable", {}, true},
    {"Inspector.enable", {}, true},
    {"Page.enable", {}, true},
    {"DOM.enable", {}, true},
    {"CSS.enable", {}, true},
    {"Target.setDiscoverTargets", {{"discover", true}}, true},
    {"Target.setAutoAttach",
     {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}},
     true},
    {"Page.setLifecycleEventsEnabled", {{"enabled", true}}, true},
};

// The attach, sent at browser level, then Runtime.enable and the "self" evaluation on the tab; the
// className in that evaluation's reply is what AWorkerGetsOnlyTheLogAndNetworkDomains changes to
// make the tab a worker.
std::vector<Sent> attachPrefix(const std::string& target) {
    return {
        {"Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false},
        {"Runtime.enable", {}, true},
        {"Runtime.evaluate", {{"expression", "self"}, {"allowUnsafeEvalBlockedByCSP", true}}, true},
    };
}

// Joins the vectors in argument order with a fold over the comma operator; parts are taken by
// value, so temporaries can be passed.
template <class... Parts>
std::vector<Sent> concat(Parts... parts) {
    std::vector<Sent> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

// Opening an existing tab attaches, enables the page domains, then reads the frame tree and the
// document, and a second open() changes nothing.
TEST(Attach, ExistingTargetAttachesEnablesThenFetchesFrameTreeAndDocument) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    expectSequence(
        s.peer.received(),
        concat(attachPrefix("PAGE-1"), kPageEnables,
               std::vector<Sent>{{"Page.getFrameTree", {}, true}, {"DOM.getDocument", {}, true}}),
        "SESSION-1");
    // 3 attach commands + 9 enables + 2 fetches = 14, so nothing else was sent.
    EXPECT_EQ(s.peer.received().size(), 14u);
    EXPECT_EQ(s->targetID(), "PAGE-1");
    EXPECT_EQ(s->sessionID(), "SESSION-1");
    EXPECT_FALSE(s->isWorker());

    // The frame comes from Page.getFrameTree and the document node from DOM.getDocument, whose
    // default reply holds nodes 1 to 4.
    const auto frame = s->pageState().current();
    EXPECT_EQ(frame.frameId, "FRAME-1");
    EXPECT_EQ(frame.documentNodeId, 1);
    for (std::int64_t id : {1, 2, 3, 4}) EXPECT_TRUE(s->pageState().hasNode(id)) << id;
    // withNode returns whether the record exists, calling the lambda with it when it does, so
    // EXPECT_TRUE also fails if node 4 is missing.
    EXPECT_TRUE(s->pageState().withNode(4, [](const NodeRecord& r) {
        EXPECT_EQ(r.nodeName, "BODY");
        EXPECT_EQ(r.parentId, 2);
        EXPECT_EQ(r.attributes, (std::vector<std::pair<std::string, std::string>>{{"id", "main"}}));
    }));
    // A second opening does nothing.
    ASSERT_FALSE(s->open());
    // No command was sent by the second open().
    EXPECT_EQ(s.peer.received().size(), 14u);
    // and no second connection was opened.
    EXPECT_EQ(s.peer.connectionCount(), 1u);
}

// With an empty target the opening first creates a window, attaches to the target the peer
// returns, and skips the frame tree and document fetches.
TEST(Attach, EmptyTargetOpensANewWindowAndFetchesNoTreeOrDocument) {
    PeerSession s("");
    ASSERT_TRUE(s.open());
    expectSequence(s.peer.received(),
                   concat(std::vector<Sent>{{"Target.createTarget",
                                             {{"url", "about:blank"}, {"newWindow", true}},
                                             false}},
                          attachPrefix("NEW-1"), kPageEnables),
                   "SESSION-1");
    // 1 create + 3 attach commands + 9 enables = 13.
    EXPECT_EQ(s.peer.received().size(), 13u);
    EXPECT_EQ(s->targetID(), "NEW-1");
    // No frame tree was read, so there is no top-level frame yet.
    EXPECT_EQ(s->pageState().current().frameId, "");
}

// A tab whose "self" evaluation reports className DedicatedWorkerGlobalScope is treated as a
// worker.
TEST(Attach, AWorkerGetsOnlyTheLogAndNetworkDomains) {
    PeerSession s;
    s.peer.browser().className = "DedicatedWorkerGlobalScope";
    ASSERT_TRUE(s.open());
    expectSequence(s.peer.received(),
                   concat(attachPrefix("PAGE-1"), std::vector<Sent>{{"Log.enable", {}, true},
                                                                    {"Network.enable", {}, true}}),
                   "SESSION-1");
    // 3 attach commands + 2 enables = 5: no page domains, frame tree or document.
    EXPECT_EQ(s.peer.received().size(), 5u);
    EXPECT_TRUE(s->isWorker());
}

// An opening failure is returned by run() before any step, the opening stops at the failing
// command, and the failure is kept for later open() calls.
TEST(Attach, OpeningErrorsAndNoStepRunsAfterThem) {
    // Builds a peer script answering the command with a protocol error of the given code and
    // message.
    auto failWith = [](std::int64_t code, std::string message) {
        return [code, message](const json::object& cmd, PeerLink& link) {
            link.replyError(cmd, code, message);
        };
    };
    struct Case {
        const char* name;
        std::string target;
        std::string method;
        testing::Script script;
        std::string expected;
    };
    // Errors of the attach, window creation, Runtime.enable and frame tree pass through as
    // "message (code)", while failures of the enabling commands gain "unable to execute <method>:
    // ". An attach reply with an empty sessionId fails although the peer reported no error. "auto
    // attach fails" uses the new-window path, which sends the same enables.
    const std::vector<Case> cases{
        {"attach refused", "PAGE-1", "Target.attachToTarget",
         failWith(-32602, "No target with given id found"),
         "No target with given id found (-32602)"},
        {"window refused", "", "Target.createTarget", failWith(-32000, "Failed to open a new tab"),
         "Failed to open a new tab (-32000)"},
        {"no session ID", "PAGE-1", "Target.attachToTarget",
         [](const json::object& cmd, PeerLink& link) {
             link.reply(cmd, {{"sessionId", ""}});
         },
         "empty session ID"},
        {"Runtime.enable fails", "PAGE-1", "Runtime.enable", failWith(-32000, "boom"),
         "boom (-32000)"},
        {"Log.enable fails", "PAGE-1", "Log.enable", failWith(-32601, "'Log.enable' wasn't found"),
         "unable to execute Log.enable: 'Log.enable' wasn't found (-32601)"},
        {"Page.enable fails", "PAGE-1", "Page.enable", failWith(-32000, "boom"),
         "unable to execute Page.enable: boom (-32000)"},
        {"auto attach fails", "", "Target.setAutoAttach", failWith(-32000, "nope"),
         "unable to execute Target.setAutoAttach: nope (-32000)"},
        {"frame tree fails", "PAGE-1", "Page.getFrameTree", failWith(-32000, "gone"),
         "gone (-32000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(c.target);
        s.peer.on(c.method, c.script);
        bool ran = false;
        // A step that only records that it ran; it must not run, since the opening fails first.
        auto err = run(*s, {[&](Session&) -> MaybeError {
            ran = true;
            return {};
        }});
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), c.expected);
        EXPECT_FALSE(ran);
        // The failing command is the last one received, so nothing was sent after it.
        EXPECT_EQ(methodOf(s.peer.received().back()), c.method) << "stops at the first failure";
        // The outcome stays; nothing is tried again.
        const auto count = s.peer.received().size();
        // Asking again returns the stored failure.
        auto again = s->open();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->message(), c.expected);
        // and no command was sent to get it.
        EXPECT_EQ(s.peer.received().size(), count);
    }
}

// Release sends detach then close at browser level, ends the session and shuts the socket without
// a WebSocket close frame; releases after it do nothing.
TEST(Release, DetachesThenClosesTheTabThenShutsTheSocketWithoutClosingHandshake) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    const auto before = s.peer.received().size();
    s->release();
    EXPECT_TRUE(s->ended());
    auto received = s.peer.received();
    // Exactly two commands for the release.
    ASSERT_EQ(received.size(), before + 2);
    const auto& detach = received[before];
    const auto& close = received[before + 1];
    EXPECT_EQ(methodOf(detach), "Target.detachFromTarget");
    // The detach names the tab's session in its params, while the command itself carries no
    // sessionId.
    EXPECT_EQ(detach.at("params").as_object(), (json::object{{"sessionId", "SESSION-1"}}));
    EXPECT_FALSE(detach.contains("sessionId"));
    EXPECT_EQ(methodOf(close), "Target.closeTarget");
    EXPECT_EQ(close.at("params").as_object(), (json::object{{"targetId", "PAGE-1"}}));
    EXPECT_FALSE(close.contains("sessionId"));
    // Consecutive ids: nothing was sent between the two.
    EXPECT_EQ(close.at("id").as_int64(), detach.at("id").as_int64() + 1);

    EXPECT_TRUE(s.peer.waitClosed(3s));
    // Opcode 8 is the WebSocket close frame; the socket is shut without one.
    for (const auto& f : s.peer.frames()) EXPECT_NE(f.opcode, 8) << "no close frame is sent";

    // Commands after the release fail with cancellation instead of reaching the peer.
    auto r = s->execute("Runtime.enable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    // Both releases again: nothing more happens.
    s->release();
    s->releaseConnection();
    // The repeated releases sent nothing.
    EXPECT_EQ(s.peer.received().size(), before + 2);
}

// Both release commands are sent even when neither is answered, and the whole release waits about
// one limit, not one per command.
TEST(Release, APeerThatNeverAnswersDelaysItByTheLimitOnly) {
    PeerSession s;
    auto silent = [](const json::object&, PeerLink&) {};
    s.peer.on("Target.detachFromTarget", silent);
    s.peer.on("Target.closeTarget", silent);
    ASSERT_TRUE(s.open());
    const auto start = std::chrono::steady_clock::now();
    s->release();
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds place the wait near one second: the release did wait for the silent peer, but not
    // twice.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);  // one limit for both commands
    auto methods = s.peer.methods();
    ASSERT_GE(methods.size(), 2u);
    // The close is sent even though the detach was never answered.
    EXPECT_EQ(methods[methods.size() - 2], "Target.detachFromTarget");
    EXPECT_EQ(methods.back(), "Target.closeTarget");
}

// Release before any opening sends nothing, and the opening that run() would do is cancelled.
TEST(Release, BeforeOpeningSendsNothingAndLaterOpeningIsCanceled) {
    PeerSession s;
    const auto start = std::chrono::steady_clock::now();
    s->release();
    // Under 500ms: nothing was sent, so nothing was waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    // run() with no steps still tries to open first; after the release that fails with
    // cancellation.
    auto err = run(*s, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "context canceled");
    // The peer got no HTTP request at all, so the opening did not start.
    EXPECT_TRUE(s.peer.httpRequests().empty());
}

// Release ends a pending command, a pause and a page-state wait, and any later wait returns at
// once with cancellation.
TEST(Release, EndsRunningAndLaterWaitsAtOnce) {
    PeerSession s;
    // The handler never replies, so the command stays pending until the release.
    s.peer.on("DOM.querySelector", [](const json::object&, PeerLink&) {});  // never answered
    ASSERT_TRUE(s.open());
    auto command = std::async(std::launch::async, [&] { return s->execute("DOM.querySelector"); });
    auto sleeping = std::async(std::launch::async, [&] { return run(*s, {pause(30s)}); });
    // Waits for a version 100 past the current one, which no event here reaches, so within the
    // test only the release can end it.
    auto pageWait = std::async(std::launch::async, [&] {
        return s->waitPageChange(s->pageState().version() + 100, Clock::now() + 30s);
    });
    // The command is in flight before the release.
    ASSERT_TRUE(s.peer.waitForMethod("DOM.querySelector"));
    // Gives the pause and the page wait time to start blocking, so the release ends waits already
    // in progress.
    std::this_thread::sleep_for(50ms);
    s->release();
    ASSERT_EQ(command.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(sleeping.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(pageWait.wait_for(2s), std::future_status::ready);
    auto r = command.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    // Cancellation is told apart from other errors by isCanceled().
    EXPECT_TRUE(r.error().isCanceled());
    auto slept = sleeping.get();
    ASSERT_TRUE(slept);
    EXPECT_EQ(slept->message(), "context canceled");
    auto waited = pageWait.get();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->message(), "context canceled");
    // Later waits too.
    auto later = s->sleepUntil(Clock::now() + 30s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->message(), "context canceled");
}

// Releasing only the connection sends nothing, ends the session and closes the socket; a later
// release has nothing to send.
TEST(Release, TheConnectionReleaseSendsNothingAndEndsTheSession) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    const auto count = s.peer.received().size();
    // Drops the socket without the detach and close commands.
    s->releaseConnection();
    EXPECT_TRUE(s->ended());
    s->release();  // nothing can reach the browser any more; returns within the limit
    EXPECT_TRUE(s.peer.waitClosed(3s));
    const auto received = s.peer.received();
    EXPECT_EQ(received.size(), count) << "nothing is sent";
}

// The peer cutting the connection fails the pending command within a second with cancellation,
// ends the session, and makes the later release quick.
TEST(LostConnection, FailsTheRunningStepWithinASecondAndTheReleaseDoesNotWait) {
    PeerSession s;
    // Never answered, so only the dropped connection can end the command.
    s.peer.on("DOM.querySelector", [](const json::object&, PeerLink&) {});  // never answered
    ASSERT_TRUE(s.open());
    auto step = std::async(std::launch::async, [&] {
        return run(*s, {[](Session& session) -> MaybeError {
            auto r = session.execute("DOM.querySelector");
            // Passes the command's error out as the step's error.
            if (!r) return r.error();
            return {};
        }});
    });
    ASSERT_TRUE(s.peer.waitForMethod("DOM.querySelector"));
    const auto dropped = std::chrono::steady_clock::now();
    // drop() cuts the connection without a reply to the pending command.
    s.peer.link()->drop();
    ASSERT_EQ(step.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
    auto err = step.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "context canceled");
    EXPECT_TRUE(s->ended());
    // A step after the loss fails with cancellation instead of pausing.
    auto later = run(*s, {pause(10s)});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->message(), "context canceled");
    const auto start = std::chrono::steady_clock::now();
    s->release();
    // Under 500ms: with the connection gone, release does not wait on the commands it cannot send.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// Waits until the page state satisfies `pred` (bounded).
template <class Pred>
bool eventually(Session& s, Pred pred) {
    // Bounded at 3s. The version is read before the predicate, so a change made between the check
    // and the wait wakes waitPageChange instead of being missed; each wait is capped at 50ms, so
    // the predicate is checked at least that often.
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        const auto seen = s.pageState().version();
        if (pred()) return true;
        s.waitPageChange(seen, std::min(deadline, Clock::now() + 50ms));
    }
    // One last check after the deadline.
    return pred();
}

// Handlers run in registration order, see each event before the page state applies it, and a
// cancelled handler gets no later event.
TEST(Handlers, RunInRegistrationOrderBeforeThePageStateAndStopWhenCancelled) {
    PeerSession s;
    ASSERT_TRUE(s.open());
    std::mutex m;
    std::vector<std::string> calls;
    auto record = [&](std::string who) {
        // who is captured by value because record's argument dies when record returns; calls is
        // shared with the thread that runs handlers, hence the lock.
        return [&, who](const Event& e) {
            std::lock_guard lock(m);
            // The page state has not seen the event yet.
            const std::string frame = s->pageState().current().frameId;
            calls.push_back(who + ":" + e.method + ":" + frame);
        };
    };
    // listen returns a handle; cancel() on it stops that handler, as done for b below.
    auto a = s->listen(record("a"));
    auto b = s->listen(record("b"));
    auto link = s.peer.link();
    link->event("Page.frameNavigated", {{"frame", json::object{{"id", "FRAME-2"}}}}, "SESSION-1");
    // Polls up to 400 × 5ms = 2s and returns silently on timeout; the final EXPECT_EQ then shows
    // what is missing.
    auto waitCalls = [&](std::size_t n) {
        for (int i = 0; i < 400; ++i) {
            {
                std::lock_guard lock(m);
                if (calls.size() >= n) return;
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    waitCalls(2);
    // Waits until the page state applied the navigation, so the next event's handlers read
    // FRAME-2.
    ASSERT_TRUE(eventually(*s, [&] { return s->pageState().current().frameId == "FRAME-2"; }));
    b.cancel();
    // Added after b's cancel, so the load event reaches a then c.
    auto c = s->listen(record("c"));
    link->event("Page.loadEventFired", {{"timestamp", 1.0}}, "SESSION-1");
    waitCalls(4);
    // Held to the end so no late handler call changes calls while it is compared.
    std::lock_guard lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "a:Page.frameNavigated:FRAME-1", "b:Page.frameNavigated:FRAME-1",
                         "a:Page.loadEventFired:FRAME-2", "c:Page.loadEventFired:FRAME-2"}));
}

// Applies context, DOM node and frame events to the page state and checks what it keeps.
TEST(PageState, FollowsContextsFramesAndDocuments) {
    PeerSession s;
    int documents = 0;
    s.peer.on("DOM.getDocument", [&](const json::object& cmd, PeerLink& link) {
        ++documents;
        json::object root = testing::BrowserModel::defaultDocument();
        // The first fetch is the opening's; the second, after DOM.documentUpdated, returns nodes
        // 10 to 12.
        if (documents > 1) {  // the second document has other node ids
            root = json::parse(R"({"nodeId":10,"nodeName":"#document","children":[
                {"nodeId":11,"nodeName":"HTML","children":[{"nodeId":12,"nodeName":"BODY"}]}]})")
                       .as_object();
        }
        link.reply(cmd, {{"root", root}});
    });
    ASSERT_TRUE(s.open());
    const auto& page = s->pageState();
    auto link = s.peer.link();
    auto ev = [&](std::string method, json::object params) {
        link->event(std::move(method), std::move(params), "SESSION-1");
    };

    ev("Runtime.executionContextCreated",
       {{"context",
         json::object{{"id", 7},
                      {"uniqueId", "u7"},
                      {"auxData", json::object{{"isDefault", true}, {"frameId", "FRAME-1"}}}}}});
    ASSERT_TRUE(eventually(*s, [&] { return page.current().contextId == 7; }));
    // A context without isDefault still becomes current: the latest one created for the frame
    // wins.
    ev("Runtime.executionContextCreated",
       {{"context", json::object{{"id", 8}, {"auxData", json::object{{"frameId", "FRAME-1"}}}}}});
    ASSERT_TRUE(eventually(*s, [&] { return page.current().contextId == 8; })) << "the latest one";
    ev("Runtime.executionContextDestroyed", {{"executionContextId", 8}});
    // Destroying the current context leaves none; it does not fall back to context 7.
    ASSERT_TRUE(eventually(*s, [&] { return !page.current().contextId; }));
    ev("Runtime.executionContextCreated",
       {{"context", json::object{{"id", 9}, {"auxData", json::object{{"frameId", "FRAME-1"}}}}}});
    ASSERT_TRUE(eventually(*s, [&] { return page.current().contextId == 9; }));
    // Clearing all contexts leaves none.
    ev("Runtime.executionContextsCleared", {});
    ASSERT_TRUE(eventually(*s, [&] { return !page.current().contextId; }));

    // Node events on the first document.
    ev("DOM.setChildNodes",
       {{"parentId", 3},
        {"nodes", json::parse(R"([{"nodeId":5,"nodeName":"TITLE","attributes":[]}])")}});
    // setChildNodes adds node 5 under node 3.
    ASSERT_TRUE(eventually(*s, [&] { return page.hasNode(5); }));
    ev("DOM.childNodeInserted",
       {{"parentNodeId", 4},
        {"previousNodeId", 0},
        {"node",
         json::parse(R"({"nodeId":6,"nodeName":"INPUT","attributes":["type","text","name","q"],
                                 "children":[{"nodeId":60,"nodeName":"#text"}]})")}});
    // Inserted nodes are recorded with their own children, node 60 included.
    ASSERT_TRUE(eventually(*s, [&] { return page.hasNode(60); }));
    // Modifying an existing attribute keeps its place, a new one is appended, a removal drops it,
    // and an event for an unknown node is ignored; node 6 ends with type=file then value=x.
    ev("DOM.attributeModified", {{"nodeId", 6}, {"name", "type"}, {"value", "file"}});
    ev("DOM.attributeModified", {{"nodeId", 6}, {"name", "value"}, {"value", "x"}});
    ev("DOM.attributeRemoved", {{"nodeId", 6}, {"name", "name"}});
    ev("DOM.attributeModified",
       {{"nodeId", 999}, {"name", "x"}, {"value", "y"}});  // no record: ignored
    // Removing node 5 drops its record.
    ev("DOM.childNodeRemoved", {{"parentNodeId", 3}, {"nodeId", 5}});
    ASSERT_TRUE(eventually(*s, [&] { return !page.hasNode(5); }));
    page.withNode(6, [](const NodeRecord& r) {
        EXPECT_EQ(r.nodeName, "INPUT");
        EXPECT_EQ(r.attributes, (std::vector<std::pair<std::string, std::string>>{{"type", "file"},
                                                                                  {"value", "x"}}));
    });
    // Node 4's child list holds the inserted node 6 only.
    page.withNode(4,
                  [](const NodeRecord& r) { EXPECT_EQ(r.children, std::vector<std::int64_t>{6}); });
    EXPECT_FALSE(page.hasNode(999));

    // A new top-level frame has no document until DOM.documentUpdated brings the new one.
    ev("Page.frameNavigated", {{"frame", json::object{{"id", "FRAME-1"}, {"parentId", "X"}}}});
    ev("Page.frameNavigated", {{"frame", json::object{{"id", "FRAME-2"}, {"loaderId", "L2"}}}});
    ASSERT_TRUE(eventually(*s, [&] { return page.current().frameId == "FRAME-2"; }));
    EXPECT_FALSE(page.current().documentNodeId);
    // The update makes the session fetch the document again; the second reply replaces the records
    // with nodes 10 to 12.
    ev("DOM.documentUpdated", {});
    ASSERT_TRUE(eventually(*s, [&] { return page.current().documentNodeId == 10; }));
    EXPECT_FALSE(page.hasNode(6)) << "the old document's records are gone";
    EXPECT_TRUE(page.hasNode(12));
    // That fetch is the last command: empty params, sent on the tab's session.
    auto fetch = s.peer.received().back();
    EXPECT_EQ(methodOf(fetch), "DOM.getDocument");
    EXPECT_EQ(fetch.at("params").as_object(), json::object{}) << "no parameters";
    EXPECT_EQ(fetch.at("sessionId").as_string(), "SESSION-1");
}

// The address of the top-level frame is url plus urlFragment, taken from the frame tree at the
// attach and changed only by events of the current top-level frame.
TEST(PageState, KeepsTheTopLevelFramesAddress) {
    PeerSession s;
    s.peer.on("Page.getFrameTree", [](const json::object& cmd, PeerLink& link) {
        link.reply(cmd, {{"frameTree",
                          json::object{{"frame", json::object{{"id", "FRAME-1"},
                                                              {"url", "https://shop.test/list"},
                                                              {"urlFragment", "#top"}}}}}});
    });
    ASSERT_TRUE(s.open());
    const auto& page = s->pageState();
    // url and urlFragment joined: ".../list" + "#top".
    EXPECT_EQ(page.url(), "https://shop.test/list#top") << "from the frame tree at the attach";

    struct Step {
        const char* what;
        std::string method;
        json::object params;
        std::string url;    // the address after the event
        std::string frame;  // the top-level frame after the event
    };
    // Wraps a frame object as the params of Page.frameNavigated.
    auto navigated = [](json::object frame) { return json::object{{"frame", std::move(frame)}}; };
    // A same-document change of the top-level frame replaces the whole address; a child's changes
    // and navigations leave it; a top-level navigation sets url plus fragment; a new top-level
    // frame takes over, and changes in its old frame no longer count.
    const std::vector<Step> steps{
        {"a change within the document",
         "Page.navigatedWithinDocument",
         {{"frameId", "FRAME-1"}, {"url", "https://shop.test/list?page=2"}},
         "https://shop.test/list?page=2",
         "FRAME-1"},
        {"a change within a child frame's document",
         "Page.navigatedWithinDocument",
         {{"frameId", "CHILD"}, {"url", "https://ads.test/#x"}},
         "https://shop.test/list?page=2",
         "FRAME-1"},
        {"a child frame's navigation", "Page.frameNavigated",
         navigated({{"id", "CHILD"}, {"parentId", "FRAME-1"}, {"url", "https://ads.test/"}}),
         "https://shop.test/list?page=2", "FRAME-1"},
        {"the top-level frame's navigation", "Page.frameNavigated",
         navigated({{"id", "FRAME-1"},
                    {"url", "https://login.shop.test/signin"},
                    {"urlFragment", "#form"}}),
         "https://login.shop.test/signin#form", "FRAME-1"},
        {"a new top-level frame", "Page.frameNavigated",
         navigated({{"id", "FRAME-2"}, {"url", "https://shop.test/"}}), "https://shop.test/",
         "FRAME-2"},
        {"a change within the old top-level frame's document",
         "Page.navigatedWithinDocument",
         {{"frameId", "FRAME-1"}, {"url", "https://login.shop.test/#gone"}},
         "https://shop.test/",
         "FRAME-2"},
    };
    auto link = s.peer.link();
    // Context ids run from 101 up, one per step, so each wait can only be met by the context sent
    // after that step's event.
    std::int64_t mark = 100;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        link->event(step.method, step.params, "SESSION-1");
        // Events are applied in order: once a context announced after the event is known, the
        // event has been applied.
        ++mark;
        link->event("Runtime.executionContextCreated",
                    {{"context", json::object{{"id", mark},
                                              {"auxData", json::object{{"frameId", step.frame}}}}}},
                    "SESSION-1");
        ASSERT_TRUE(eventually(*s, [&] { return page.current().contextId == mark; }));
        // Checked once the step's event has been applied.
        EXPECT_EQ(page.url(), step.url);
    }

    // A new window has no address until its first navigation.
    PeerSession fresh("");
    // The opening reads no frame tree for a new window, so the address stays empty.
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(fresh->pageState().url(), "");
}

TEST(PageState, EventsAfterADocumentUpdateWaitForItsFetchAndTheCatchUpWaitsForThem) {
    // The document asked for after DOM.documentUpdated comes late, or never: the event that came
    // after the update is applied only once the fetch is over, after the new document, and a
    // step's catch-up waits until then.
    struct Case {
        const char* name;
        bool answered;
        std::string line;  // a background line that must appear; "" for none
    };
    const std::vector<Case> cases{
        {"answered late", true, ""},
        {"never answered", false,
         "ERROR: could not retrieve document root for FRAME-1: timed out after 1s waiting for "
         "the reply to DOM.getDocument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogCapture log;
        std::mutex mutex;
        // Shared with the peer thread that calls the script, hence the mutex.
        std::optional<json::object> fetch;  // the second DOM.getDocument, held by the peer
        PeerSession s;
        int documents = 0;
        s.peer.on("DOM.getDocument", [&](const json::object& cmd, PeerLink& link) {
            std::lock_guard lock(mutex);
            // The opening's fetch is answered; the second one, from DOM.documentUpdated, is stored
            // unanswered.
            if (++documents == 1)
                return link.reply(cmd, {{"root", testing::BrowserModel::defaultDocument()}});
            fetch = cmd;
        });
        // A 1s command limit so the unanswered fetch times out inside the catch-up's 3s, giving
        // the expected error line.
        s.options.commandTimeout = 1s;
        ASSERT_TRUE(s.open());
        const auto& page = s->pageState();
        auto link = s.peer.link();
        link->event("DOM.documentUpdated", {}, "SESSION-1");
        link->event("Runtime.executionContextCreated",
                    {{"context", json::object{{"id", 7},
                                              {"auxData", json::object{{"isDefault", true},
                                                                       {"frameId", "FRAME-1"}}}}}},
                    "SESSION-1");
        // The second fetch has reached the peer before the checks.
        ASSERT_TRUE(s.peer.waitFor(
            [](const json::object& m) { return methodOf(m) == "DOM.getDocument"; }, 2s));
        ASSERT_TRUE(s->execute("Runtime.enable")) << "both events have been read";
        EXPECT_FALSE(page.current().contextId) << "held behind the fetch";

        // catchUp waits until the held events are applied, here bounded by 3s.
        auto step = std::async(std::launch::async, [&] { return s->catchUp(Clock::now() + 3s); });
        // Still blocked after 100ms: the context event is held behind the fetch.
        EXPECT_EQ(step.wait_for(100ms), std::future_status::timeout) << "the catch-up waits";
        if (c.answered) {
            json::object held;
            {
                std::lock_guard lock(mutex);
                ASSERT_TRUE(fetch);
                held = *fetch;
            }
            // Answers the held command by its id, with a document whose root is node 10.
            link->reply(held, {{"root", json::parse(R"({"nodeId":10,"nodeName":"#document"})")}});
        }
        ASSERT_EQ(step.wait_for(3s), std::future_status::ready);
        // The catch-up ends without error in both cases, even when the fetch timed out.
        EXPECT_FALSE(step.get());
        EXPECT_EQ(page.current().contextId, 7) << "applied after the fetch";
        // With no answer the session has no document, while the held context event is still
        // applied.
        EXPECT_EQ(page.current().documentNodeId, c.answered ? 10 : std::optional<std::int64_t>())
            << "the new document, or none";
        // The late answer logs no error line at all.
        if (c.line.empty())
            EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
        else
            EXPECT_TRUE(log.waitFor(c.line, 2s)) << log.text();
    }
}

// Events the session cannot use are logged as ERROR lines in the background, and the session keeps
// working.
TEST(PageState, BackgroundErrorLines) {
    struct Case {
        const char* name;
        std::string target;
        std::string method;
        json::object params;
        std::string line;
    };
    // The first case uses the new-window path, which has no top-level frame, so
    // DOM.documentUpdated has no frame to fetch for; the others use PAGE-1, whose second
    // DOM.getDocument fails.
    const std::vector<Case> cases{
        {"document update without frame",
         "",
         "DOM.documentUpdated",
         {},
         "ERROR: received DOM.documentUpdated when there's no top-level frame"},
        {"document fetch fails",
         "PAGE-1",
         "DOM.documentUpdated",
         {},
         "ERROR: could not retrieve document root for FRAME-1: no document (-32000)"},
        {"bad auxData",
         "PAGE-1",
         "Runtime.executionContextCreated",
         {{"context", json::object{{"id", 3}, {"auxData", json::object{{"frameId", 5}}}}}},
         "ERROR: could not decode executionContextCreated auxData \"{\\\"frameId\\\":5}\": "},
        {"undecodable event",
         "PAGE-1",
         "DOM.attributeModified",
         {{"nodeId", "x"}},
         "ERROR: could not unmarshal event: "},
        {"unknown page event",
         "PAGE-1",
         "Page.somethingNew",
         {},
         "ERROR: unhandled page event Page.somethingNew"},
        {"unknown node event",
         "PAGE-1",
         "DOM.somethingNew",
         {},
         "ERROR: unhandled node event DOM.somethingNew"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogCapture log;
        PeerSession s(c.target);
        int documents = 0;
        // The opening's fetch succeeds; any later one fails with -32000 "no document", which the
        // fetch failure case expects in its line.
        s.peer.on("DOM.getDocument", [&](const json::object& cmd, PeerLink& link) {
            if (++documents == 1)
                return link.reply(cmd, {{"root", testing::BrowserModel::defaultDocument()}});
            link.replyError(cmd, -32000, "no document");
        });
        ASSERT_TRUE(s.open());
        // Sent after the opening, on the tab's session.
        s.peer.link()->event(c.method, c.params, "SESSION-1");
        EXPECT_TRUE(log.waitFor(c.line, 3s)) << log.text();
        // A command after the logged error still succeeds.
        EXPECT_TRUE(s->execute("Runtime.enable")) << "the session goes on";
    }
}

}  // namespace
}  // namespace zelkora::session
