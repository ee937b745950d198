// Page dialogs and a tab that goes away, against the scripted peer: every dialog is answered at
// once and the step that it held goes on; a tab that is closed, detached or crashed ends the
// session at once with its reason.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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
using testing::PeerSession;
using Clock = std::chrono::steady_clock;

// The dialogs that the observer was told of, in order.
struct Seen {
    // The observer may be called away from the test thread, so the list is guarded, and get()
    // returns a copy that can be read without the lock.
    std::mutex mutex;
    std::vector<Dialog> dialogs;
    void add(const Dialog& d) {
        std::lock_guard lock(mutex);
        dialogs.push_back(d);
    }
    std::vector<Dialog> get() {
        std::lock_guard lock(mutex);
        return dialogs;
    }
};

// The peer's received commands filtered to dialog answers, in the order they arrived.
std::vector<json::object> answers(const DevToolsPeer& peer) {
    std::vector<json::object> out;
    for (const auto& m : peer.received())
        if (methodOf(m) == "Page.handleJavaScriptDialog") out.push_back(m);
    return out;
}

// The first time `held` arrives, the peer opens a dialog and answers `held` only once the dialog
// has been answered, as a page blocked in a dialog does; `after` then sends what follows the reply.
void holdUntilAnswered(DevToolsPeer& peer, const std::string& held, const std::string& type,
                       json::object reply, std::function<void(PeerLink&)> after) {
    // The state is shared by both handlers through a shared_ptr captured by value, so it outlives
    // this function; only the peer's I/O thread touches it, so it needs no lock.
    struct State {
        bool opened = false;
        std::optional<json::object> pending;
    };
    auto state = std::make_shared<State>();  // touched on the peer's I/O thread only
    // On the first arrival of `held`, the command gets no reply yet: it is kept in `pending` and a
    // dialog opens on the tab's session. Any later arrival is answered with `reply` at once.
    peer.on(held, [=](const json::object& cmd, PeerLink& link) {
        if (state->opened) return link.reply(cmd, reply);
        state->opened = true;
        state->pending = cmd;
        link.event("Page.javascriptDialogOpening",
                   {{"url", "http://site.test/"},
                    {"message", "Maintenance\ntonight"},
                    {"type", type},
                    {"hasBrowserHandler", false}},
                   "SESSION-1");
    });
    // The dialog answer itself gets an empty reply first; only then is the held command released
    // with `reply`, followed by `after`. Without a pending command, only the answer is replied to.
    peer.on("Page.handleJavaScriptDialog", [=](const json::object& cmd, PeerLink& link) {
        link.reply(cmd);
        if (!state->pending) return;
        link.reply(*state->pending, reply);
        state->pending.reset();
        if (after) after(link);
    });
}

// Four kinds times three situations make 12 runs. Alert and beforeunload are accepted, confirm and
// prompt dismissed. Each step must succeed in under 5s, with exactly one answer on SESSION-1, and
// the observer must see the dialog's type, message, outcome and URL.
TEST(Dialogs, EachKindIsAnsweredAtOnceAndTheHeldStepGoesOn) {
    const std::vector<std::pair<std::string, bool>> kinds{
        {"alert", true}, {"beforeunload", true}, {"confirm", false}, {"prompt", false}};
    struct Situation {
        const char* name;
        std::string held;    // the command that the open dialog holds
        json::object reply;  // its answer once the dialog is gone
        std::function<void(PeerLink&)> after;
        std::function<MaybeError(Session&)> step;
    };
    const std::vector<Situation> situations{
        {"a navigation",
         "Page.navigate",
         {{"frameId", "FRAME-1"}, {"loaderId", "L"}},
         // The navigation completes on its own terms once the dialog is gone.
         [](PeerLink& link) {
             link.event("Page.lifecycleEvent",
                        {{"frameId", "FRAME-1"}, {"name", "init"}, {"loaderId", "L"}}, "SESSION-1");
             link.event("Page.loadEventFired", {{"timestamp", 1.0}}, "SESSION-1");
         },
         [](Session& s) { return run(s, {navigate("http://site.test/")}); }},
        {"an element wait",
         "DOM.querySelector",
         {{"nodeId", 4}},
         {},
         [](Session& s) {
             std::string id;
             auto err = run(s, {readAttribute("#main", "id", id)});
             // The step also fails when the read succeeds but the value is not "main", so a wrong
             // reply cannot pass as success.
             if (!err && id != "main") return MaybeError(Error("read " + id));
             return err;
         }},
        {"an evaluation",
         "Runtime.evaluate",
         {{"result", json::object{{"type", "number"}, {"value", 7}}}},
         {},
         [](Session& s) {
             std::int64_t n = 0;
             return run(s, {evaluate("7", n)});
         }},
    };
    for (const auto& [type, accepted] : kinds) {
        for (const auto& situation : situations) {
            SCOPED_TRACE(type + " during " + situation.name);
            PeerSession s;
            // All limits are 30s, so a step that ends in under 5s was released by the dialog
            // answer rather than by a timeout.
            s.options.commandTimeout = 30s;
            s.options.navigationTimeout = 30s;
            s.options.elementTimeout = 30s;
            Seen seen;
            s->observeDialogs([&](const Dialog& d) { seen.add(d); });
            ASSERT_TRUE(s.open());
            ASSERT_TRUE(s.peer.announceContext(*s));
            // The attach's own commands are past: from here the held command is the step's.
            holdUntilAnswered(s.peer, situation.held, type, situation.reply, situation.after);
            const auto start = Clock::now();
            auto err = situation.step(*s);
            EXPECT_FALSE(err) << err->message();
            EXPECT_LT(Clock::now() - start, 5s);

            const auto sent = answers(s.peer);
            ASSERT_EQ(sent.size(), 1u);
            // The answer's params are exactly {"accept": ...}, with no other field.
            EXPECT_EQ(sent[0].at("params"), (json::object{{"accept", accepted}}));
            EXPECT_EQ(testing::paramOf(sent[0], "sessionId"), "SESSION-1");
            const auto dialogs = seen.get();
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0].type, type);
            EXPECT_EQ(dialogs[0].message, "Maintenance\ntonight");
            EXPECT_EQ(dialogs[0].accepted, accepted);
            EXPECT_EQ(dialogs[0].url, "http://site.test/");
            // Each run's session is released before the next run builds a fresh one.
            s->release();
        }
    }
}

// With no dialog, a 20ms pause sends no answer and tells the observer nothing. A confirm that
// opens while no command is waiting is still answered with accept false, and the session goes on
// with no lost reason.
TEST(Dialogs, WhileIdleTheDialogIsAnsweredAndWithoutOneNothingIsSent) {
    PeerSession s;
    Seen seen;
    s->observeDialogs([&](const Dialog& d) { seen.add(d); });
    ASSERT_TRUE(s.open());
    ASSERT_TRUE(s->execute("Runtime.enable"));
    ASSERT_FALSE(run(*s, {pause(20ms)}));
    EXPECT_TRUE(answers(s.peer).empty());
    EXPECT_TRUE(seen.get().empty());

    s.peer.link()->event("Page.javascriptDialogOpening",
                         {{"url", "http://site.test/"}, {"message", "Sure?"}, {"type", "confirm"}},
                         "SESSION-1");
    const auto answer = s.peer.waitForMethod("Page.handleJavaScriptDialog");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("params"), (json::object{{"accept", false}}));
    // The session goes on as before.
    EXPECT_TRUE(s->execute("Runtime.enable"));
    EXPECT_FALSE(s->lostReason());
    s->release();
}

// While a navigation waits, an event that names this tab ends the session with a reason. The
// session's own detach comes at browser level (toSession false). A child session's detach and
// another target's destruction leave the session running.
TEST(TabGone, AClosedDetachedOrCrashedTabEndsTheSessionAtOnceWithItsReason) {
    struct Case {
        const char* name;
        std::string method;
        json::object params;
        bool toSession;      // sent on the tab's session, or to the browser
        std::string reason;  // empty: the session goes on
    };
    const std::vector<Case> cases{
        {"the tab closed",
         "Inspector.detached",
         {{"reason", "target_closed"}},
         true,
         "the tab was closed"},
        {"the tab handed to another client",
         "Inspector.detached",
         {{"reason", "replaced_with_devtools"}},
         true,
         "the tab was detached (replaced_with_devtools)"},
        {"the page crashed", "Inspector.targetCrashed", {}, true, "the tab's page crashed"},
        {"the tab's target destroyed",
         "Target.targetDestroyed",
         {{"targetId", "PAGE-1"}},
         true,
         "the tab was closed"},
        {"the tab's target crashed",
         "Target.targetCrashed",
         {{"targetId", "PAGE-1"}, {"status", "crashed"}, {"errorCode", 11}},
         true,
         "the tab's page crashed"},
        {"the browser detached the tab's session",
         "Target.detachedFromTarget",
         {{"sessionId", "SESSION-1"}, {"targetId", "PAGE-1"}},
         false,
         "the tab was detached"},
        {"a frame of the tab detached",
         "Target.detachedFromTarget",
         {{"sessionId", "CHILD-1"}, {"targetId", "IFRAME-1"}},
         true,
         ""},
        {"another target destroyed", "Target.targetDestroyed", {{"targetId", "PAGE-2"}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s;
        s.options.navigationTimeout = 30s;
        ASSERT_TRUE(s.open());
        // The navigate reply comes without load events, so the step keeps waiting until the event
        // under test or the release ends it.
        s.peer.on("Page.navigate", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"frameId", "FRAME-1"}, {"loaderId", "L"}});
        });
        // The step runs on another thread, so the test can send the event while that step is
        // blocked.
        auto step = std::async(std::launch::async,
                               [&] { return run(*s, {navigate("http://site.test/")}); });
        ASSERT_TRUE(s.peer.waitForMethod("Page.navigate"));
        const auto start = Clock::now();
        s.peer.link()->event(c.method, c.params, c.toSession ? "SESSION-1" : "");
        // For a case that must not end the session, the step is still pending after 200ms, and
        // only release() ends it, within 2s.
        if (c.reason.empty()) {
            EXPECT_EQ(step.wait_for(200ms), std::future_status::timeout);
            EXPECT_FALSE(s->ended());
            EXPECT_FALSE(s->lostReason());
            s->release();
            EXPECT_EQ(step.wait_for(2s), std::future_status::ready);
            continue;
        }
        ASSERT_EQ(step.wait_for(2s), std::future_status::ready);
        // Under 1s against a 30s navigation limit shows that the event ended the step, not a
        // timeout.
        EXPECT_LT(Clock::now() - start, 1s);
        auto err = step.get();
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->isCanceled());
        EXPECT_EQ(s->lostReason().value_or(""), c.reason);
        // Later steps fail at once too; the release keeps the reason.
        EXPECT_TRUE(run(*s, {pause(10s)}));
        s->release();
        EXPECT_EQ(s->lostReason().value_or(""), c.reason);
    }
}

// A dropped TCP connection gives the reason "the browser closed the connection". Detach events
// caused by release()'s own Target.detachFromTarget, and a detach after interrupt(), leave no
// reason.
TEST(TabGone, ALostConnectionIsAReasonButTheSessionsOwnEndIsNot) {
    {
        PeerSession s;
        ASSERT_TRUE(s.open());
        EXPECT_FALSE(s->lostReason());
        s.peer.link()->drop();
        EXPECT_TRUE(run(*s, {pause(10s)}));
        EXPECT_EQ(s->lostReason().value_or(""), "the browser closed the connection");
    }
    {
        // The release detaches the tab itself: the browser's word of it is no loss.
        PeerSession s;
        // Both detach events are sent before the reply, so they arrive while release() is still
        // waiting on its own command.
        s.peer.on("Target.detachFromTarget", [](const json::object& cmd, PeerLink& link) {
            link.event("Inspector.detached", {{"reason", "target_closed"}}, "SESSION-1");
            link.event("Target.detachedFromTarget", {{"sessionId", "SESSION-1"}});
            link.reply(cmd);
        });
        ASSERT_TRUE(s.open());
        s->release();
        EXPECT_FALSE(s->lostReason());
    }
    {
        PeerSession s;
        ASSERT_TRUE(s.open());
        // interrupt() comes before the detach event, so that event is taken as part of the
        // session's own end and not as a loss.
        s->interrupt();
        s.peer.link()->event("Inspector.detached", {{"reason", "target_closed"}}, "SESSION-1");
        s->release();
        EXPECT_FALSE(s->lostReason());
    }
}

}  // namespace
}  // namespace zelkora::session
