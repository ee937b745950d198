// Cancelling the session from another thread, as the stop on SIGINT and SIGTERM does, while steps
// run on the run's thread; the session release still closes the tab afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <thread>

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
using testing::PeerSession;

TEST(Interrupt, CancelsRunningStepsFromAnotherThreadSendsNothingAndLeavesTheReleaseItsWork) {
    PeerSession s;
    s.peer.on("DOM.querySelector", [](const json::object&, PeerLink&) {});  // never answered
    int lookups = 0;  // the tab is still listed at the first look after the close, gone at the next
    s.peer.on("Target.getTargets", [&lookups](const json::object& cmd, PeerLink& link) {
        json::array infos{json::object{{"targetId", "OTHER"}, {"type", "page"}}};
        if (++lookups == 1) infos.push_back(json::object{{"targetId", "PAGE-1"}, {"type", "page"}});
        link.reply(cmd, {{"targetInfos", infos}});
    });
    ASSERT_TRUE(s.open());
    // A command waiting for its reply, and a step list in its pause before it would type.
    auto command = std::async(std::launch::async, [&] { return s->execute("DOM.querySelector"); });
    auto steps = std::async(std::launch::async, [&] {
        return run(*s, {pause(30s), [](Session& s) -> MaybeError {
                            auto typed = s.execute("Input.insertText", {{"text", "4900"}});
                            if (!typed) return typed.error();
                            return std::nullopt;
                        }});
    });
    ASSERT_TRUE(s.peer.waitForMethod("DOM.querySelector"));
    std::this_thread::sleep_for(50ms);
    const auto sent = s.peer.received().size();

    const auto start = std::chrono::steady_clock::now();
    std::thread([&] { s->interrupt(); }).join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "it sends and waits for nothing";
    ASSERT_EQ(command.wait_for(2s), std::future_status::ready);
    ASSERT_EQ(steps.wait_for(2s), std::future_status::ready);
    auto r = command.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCanceled());
    auto err = steps.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "context canceled");
    EXPECT_TRUE(s->ended());
    EXPECT_FALSE(s->execute("Input.insertText", {{"text", "1"}})) << "nor anything later";
    s->interrupt();  // a second time: nothing more

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.peer.received().size(), sent) << "nothing reaches the tab after the interrupt";

    // The session release still detaches and closes the tab, then keeps the connection until the
    // browser no longer knows the tab.
    const auto start2 = std::chrono::steady_clock::now();
    s->release();
    EXPECT_LT(std::chrono::steady_clock::now() - start2, 1s);
    const auto received = s.peer.received();
    ASSERT_EQ(received.size(), sent + 4);
    EXPECT_EQ(methodOf(received[sent]), "Target.detachFromTarget");
    EXPECT_EQ(methodOf(received[sent + 1]), "Target.closeTarget");
    EXPECT_EQ(received[sent + 1].at("params").as_object(), (json::object{{"targetId", "PAGE-1"}}));
    for (std::size_t i = sent + 2; i < sent + 4; ++i) {
        EXPECT_EQ(methodOf(received[i]), "Target.getTargets");
        EXPECT_FALSE(received[i].contains("sessionId"));
    }
    EXPECT_TRUE(s.peer.waitClosed(3s));
}

}  // namespace
}  // namespace zelkora::session
