// What the page state follows of the tab's activity: its top-level document loading, the requests
// of its pages still open, and when anything last happened.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "session/page_state.hpp"

namespace zelkora::session {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Builds the params of a Network.requestWillBeSent event. The loader defaults to "L1", the loader
// that navigated("F", "L1") gives the top frame, so a request made without a loader belongs to the
// first document in the cases that navigate.
json::object request(std::string id, std::string type, std::string loader = "L1") {
    return {
        {"requestId", std::move(id)}, {"loaderId", std::move(loader)}, {"type", std::move(type)}};
}

// Builds the params of a Page.frameNavigated event. An empty parent makes a top-level frame;
// naming a parent makes a child frame of it.
json::object navigated(std::string frame, std::string loader, std::string parent = {}) {
    json::object f{
        {"id", std::move(frame)}, {"loaderId", std::move(loader)}, {"url", "https://x/"}};
    // A top-level frame carries no parentId key at all, rather than an empty one.
    if (!parent.empty()) f["parentId"] = std::move(parent);
    return {{"frame", std::move(f)}};
}

// Each case replays its events into a fresh state, then checks how many requests are still open
// and whether the top-level document is loading.
TEST(PageActivity, OpenRequestsAndTheLoadingDocumentAreFollowedFromTheTabsEvents) {
    using Events = std::vector<std::pair<std::string, json::object>>;
    // For each case, requests is the expected count of open requests, and loading says whether the
    // top-level document should be loading.
    const struct {
        const char* what;
        Events events;
        // Traced: in the redirect case R1 is sent twice but counts once, R2 opens, and R1
        // finishes, which leaves 1 (R2). Counting the redirect as a second request would leave 2.
        // An EventSource is never counted. A top-level navigation of F to L2 drops R1 of L1 but
        // keeps R2 of L2. A child frame's navigation drops nothing.
        std::size_t requests;
        // Only frameStartedLoading for the top frame F sets loading; loadEventFired clears it, and
        // a start in CHILD leaves it false.
        bool loading;
    } cases[] = {
        {"a fetch still open", {{"Network.requestWillBeSent", request("R1", "Fetch")}}, 1, false},
        {"answered in full",
         {{"Network.requestWillBeSent", request("R1", "XHR")},
          {"Network.loadingFinished", {{"requestId", "R1"}}}},
         0,
         false},
        {"failed",
         {{"Network.requestWillBeSent", request("R1", "Script")},
          {"Network.loadingFailed", {{"requestId", "R1"}, {"canceled", true}}}},
         0,
         false},
        {"from the memory cache",
         {{"Network.requestWillBeSent", request("R1", "Image")},
          {"Network.requestServedFromCache", {{"requestId", "R1"}}}},
         0,
         false},
        {"a redirect is the same request",
         {{"Network.requestWillBeSent", request("R1", "Document")},
          {"Network.requestWillBeSent", request("R1", "Document")},
          {"Network.requestWillBeSent", request("R2", "Stylesheet")},
          {"Network.loadingFinished", {{"requestId", "R1"}}}},
         1,
         false},
        {"an event stream is kept open for pushes",
         {{"Network.requestWillBeSent", request("R1", "EventSource")}},
         0,
         false},
        {"a new document drops the old one's requests",
         {{"Page.frameNavigated", navigated("F", "L1")},
          {"Network.requestWillBeSent", request("R1", "Fetch", "L1")},
          {"Network.requestWillBeSent", request("R2", "Document", "L2")},
          {"Page.frameNavigated", navigated("F", "L2")}},
         1,
         false},
        {"a frame's navigation keeps the page's requests",
         {{"Page.frameNavigated", navigated("F", "L1")},
          {"Network.requestWillBeSent", request("R1", "Fetch", "L1")},
          {"Page.frameNavigated", navigated("CHILD", "L9", "F")}},
         1,
         false},
        {"the top-level document loading",
         {{"Page.frameNavigated", navigated("F", "L1")},
          {"Page.frameStartedLoading", {{"frameId", "F"}}}},
         0,
         true},
        {"loaded",
         {{"Page.frameNavigated", navigated("F", "L1")},
          {"Page.frameStartedLoading", {{"frameId", "F"}}},
          {"Page.loadEventFired", {{"timestamp", 1.0}}}},
         0,
         false},
        {"a frame of the page loading",
         {{"Page.frameNavigated", navigated("F", "L1")},
          {"Page.frameStartedLoading", {{"frameId", "CHILD"}}}},
         0,
         false},
    };
    // A new PageState and writer for each case, so open requests of one case never carry into the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageState state;
        // The writer gets an empty callable; these tests only read the state after the events.
        PageStateWriter writer(state, [] {});
        // Every event must be accepted. ASSERT ends the whole test at the first refusal, so no
        // counts are checked after a partial replay.
        for (const auto& [method, params] : c.events)
            ASSERT_TRUE(writer.apply(method, params).ok());
        // One snapshot, taken after all events, supplies both checked fields.
        const auto activity = state.activity();
        EXPECT_EQ(activity.requests, c.requests);
        EXPECT_EQ(activity.loading, c.loading);
    }
}

// Asks whether the last sign of activity lies at least time before the current steady clock.
bool quiet(const PageState& state, std::chrono::milliseconds time) {
    return state.activity().quietFor(time, std::chrono::steady_clock::now());
}

// The 30 ms sleeps against a 20 ms quiet time leave 10 ms of margin either way on a slow machine.
TEST(PageActivity, QuietOnlyOnceNothingHasHappenedForTheQuietTime) {
    PageState state;
    PageStateWriter writer(state, [] {});
    ASSERT_TRUE(writer.apply("Network.requestWillBeSent", request("R1", "XHR")).ok());
    std::this_thread::sleep_for(30ms);
    // About 30 ms have passed since the request was sent, more than 20 ms, yet an open request
    // still rules out quiet.
    EXPECT_FALSE(quiet(state, 20ms)) << "a request is open";
    ASSERT_TRUE(writer.apply("Network.loadingFinished", {{"requestId", "R1"}}).ok());
    // Finishing the request counts as activity, so the quiet time starts again from here.
    EXPECT_FALSE(quiet(state, 20ms)) << "it has just ended";
    std::this_thread::sleep_for(30ms);
    // About 30 ms later, with nothing open, the 20 ms quiet time has passed.
    EXPECT_TRUE(quiet(state, 20ms));
    // An event that changes nothing the node records keep is still a sign of life.
    ASSERT_TRUE(
        writer.apply("DOM.childNodeCountUpdated", {{"nodeId", 5}, {"childNodeCount", 3}}).ok());
    // The DOM event stamped new activity, so the state is no longer quiet.
    EXPECT_FALSE(quiet(state, 20ms));
}

// A watched node: the events that touch it or a node below it are stamped, by the records'
// parent links; events elsewhere, and the nodes that a command asked for, are not.
TEST(PageActivity, ChangesInsideAWatchedSubtreeAreStamped) {
    // Builds a DOM node with its children. The nesting of calls gives each record its parent link.
    auto node = [](std::int64_t id, std::string name, json::array children = {}) {
        return json::object{{"nodeId", id}, {"nodeName", std::move(name)}, {"children", children}};
    };
    // #document(1) > HTML(2) > BODY(3) > [HEADER(4) > #text(5), UL(6) > LI(7) > A(8) > #text(9)]
    const json::object document =
        node(1, "#document",
             {node(2, "HTML",
                   {node(3, "BODY",
                         {node(4, "HEADER", {node(5, "#text")}),
                          node(6, "UL", {node(7, "LI", {node(8, "A", {node(9, "#text")})})})})})});
    using Events = std::vector<std::pair<std::string, json::object>>;
    // For each case, changes is the expected count of stamped events, and known says whether the
    // watched node is still known afterward.
    const struct {
        const char* what;
        Events events;
        std::uint64_t changes;
        // Traced: node 5 sits under HEADER(4), and BODY(3) is above UL(6), so the clock case
        // stamps 0. setChildNodes under A(8) is inside the list but is a command's answer, so it
        // also stamps 0. Removing UL(6) itself, or a new document, stamps 1 and loses the node.
        bool known;
    } cases[] = {
        {"an entry added",
         {{"DOM.childNodeInserted",
           {{"parentNodeId", 6}, {"previousNodeId", 7}, {"node", node(10, "LI")}}}},
         1,
         true},
        {"an entry removed",
         {{"DOM.childNodeRemoved", {{"parentNodeId", 6}, {"nodeId", 7}}}},
         1,
         true},
        {"an attribute deep inside",
         {{"DOM.attributeModified", {{"nodeId", 8}, {"name", "href"}, {"value", "/item/x"}}}},
         1,
         true},
        {"a text deep inside",
         {{"DOM.characterDataModified", {{"nodeId", 9}, {"characterData", "x"}}}},
         1,
         true},
        {"a count of the list's children",
         {{"DOM.childNodeCountUpdated", {{"nodeId", 6}, {"childNodeCount", 3}}}},
         1,
         true},
        {"a clock outside the list",
         {{"DOM.characterDataModified", {{"nodeId", 5}, {"characterData", "12:00"}}},
          {"DOM.attributeModified", {{"nodeId", 3}, {"name", "data-time"}, {"value", "1"}}}},
         0,
         true},
        {"nodes a command asked for",
         {{"DOM.setChildNodes", {{"parentId", 8}, {"nodes", json::array{}}}}},
         0,
         true},
        {"the list itself removed",
         {{"DOM.childNodeRemoved", {{"parentNodeId", 3}, {"nodeId", 6}}}},
         1,
         false},
        {"a new document", {{"DOM.documentUpdated", {}}}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PageState state;
        PageStateWriter writer(state, [] {});
        // setDocument is expected to give back a value that tests false for this document.
        ASSERT_FALSE(writer.setDocument(document));
        // Watches UL(6), so LI(7), A(8) and the #text(9) are inside the subtree, and HEADER(4),
        // #text(5) and BODY(3) are outside it.
        state.watchSubtree(6);
        // A baseline taken right after watching: the node is known and has no changes yet.
        const auto watched = state.watchedSubtree();
        EXPECT_TRUE(watched.known);
        EXPECT_EQ(watched.changes, 0u);
        // The sleep makes a stamp from the events strictly later than the baseline's lastChange,
        // even with a coarse clock.
        std::this_thread::sleep_for(2ms);
        for (const auto& [method, params] : c.events)
            ASSERT_TRUE(writer.apply(method, params).ok());
        const auto after = state.watchedSubtree();
        EXPECT_EQ(after.changes, c.changes);
        EXPECT_EQ(after.known, c.known);
        // lastChange moves forward exactly when a change was counted, and stays put when none was.
        EXPECT_EQ(after.lastChange > watched.lastChange, c.changes > 0);
    }
}

// The requests that started at or after a moment: those still open, and when the last of those
// that ended did.
TEST(PageActivity, RequestsStartedSinceAMomentAreTold) {
    PageState state;
    PageStateWriter writer(state, [] {});
    // OLD starts before the mark and stays open until late in the test.
    ASSERT_TRUE(writer.apply("Network.requestWillBeSent", request("OLD", "Fetch")).ok());
    // The sleep puts the mark strictly after OLD's start, so OLD never counts as started since the
    // mark.
    std::this_thread::sleep_for(2ms);
    const auto mark = std::chrono::steady_clock::now();
    // OLD is open but started before the mark, so nothing is counted yet.
    EXPECT_EQ(state.requestsSince(mark).open, 0u);
    ASSERT_TRUE(writer.apply("Network.requestWillBeSent", request("A", "Fetch")).ok());
    ASSERT_TRUE(writer.apply("Network.requestWillBeSent", request("B", "XHR")).ok());
    ASSERT_TRUE(writer.apply("Network.loadingFinished", {{"requestId", "A"}}).ok());
    // A has finished and B is open, so one request is open, and A's end, which came after the
    // mark, sets lastEnd.
    const auto later = state.requestsSince(mark);
    EXPECT_EQ(later.open, 1u);
    EXPECT_GE(later.lastEnd, mark);
    ASSERT_TRUE(writer.apply("Network.loadingFinished", {{"requestId", "OLD"}}).ok());
    // Ending OLD leaves the count since the mark unchanged, still 1 for B.
    EXPECT_EQ(state.requestsSince(mark).open, 1u) << "the request from before does not count";
    // Across the whole page, OLD and A have ended, which leaves B as the one open request.
    EXPECT_EQ(state.activity().requests, 1u);
}

}  // namespace
}  // namespace zelkora::session
