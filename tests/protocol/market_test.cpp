// The marketplace jobs against the scripted peer playing the shop's pages: what the listing
// collection gives for the addresses and links a listings page may show, how its waits end when
// the tab is sent to the sign-in host, the price log pass's line for a list entry that cannot
// be read, and the discount pass's read-back of the typed price before the save.
#include "app/market.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "support/devtools_peer.hpp"
#include "support/e2e.hpp"
#include "support/peer_session.hpp"

namespace zelkora::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using session::Clock;
using testing::DevToolsPeer;
using testing::PeerLink;

json::object element(std::int64_t id, std::string name, json::array attributes) {
    return {{"nodeId", id},    {"parentId", 4},           {"backendNodeId", id},
            {"nodeType", 1},   {"nodeName", name},        {"localName", name},
            {"nodeValue", ""}, {"attributes", attributes}};
}

// The shop as the peer plays it. Every navigation lands at once on `address`, whose document
// holds `nodes` under its BODY; element queries are answered from `matches`, the text script from
// `texts`, and the evaluations of the address, the title and the list entries' count from the
// fields below. Everything is read on the peer's thread under `mutex`.
class Shop {
  public:
    Shop() {
        settings.origin = "https://shop.test";
        settings.signinHost = "login.shop.test";
        peer.on("Page.navigate", [this](const json::object& cmd, PeerLink& link) {
            std::string landing;
            {
                std::lock_guard lock(mutex);
                landing = address;
                peer.browser().document = document();
            }
            link.reply(cmd, {{"frameId", "FRAME-1"}, {"loaderId", "L1"}});
            if (httpStatus != 0) {
                link.event("Network.responseReceived",
                           {{"requestId", "L1"},
                            {"loaderId", "L1"},
                            {"frameId", "FRAME-1"},
                            {"type", "Document"},
                            {"response", json::object{{"url", landing},
                                                      {"status", httpStatus},
                                                      {"statusText", "Too Many Requests"}}}},
                           "SESSION-1");
            }
            land(link, landing);
            link.event("Page.lifecycleEvent",
                       {{"frameId", "FRAME-1"}, {"name", "init"}, {"loaderId", "L1"}}, "SESSION-1");
            link.event("Page.loadEventFired", {{"timestamp", 1.0}}, "SESSION-1");
        });
        auto inner = DevToolsPeer::simpleBrowser(peer.browser());
        peer.on("Runtime.evaluate", [this, inner](const json::object& cmd, PeerLink& link) {
            const std::string expression = testing::paramOf(cmd, "expression");
            if (expression == "self") return inner(cmd, link);
            std::lock_guard lock(mutex);
            json::object result{{"type", "string"}};
            if (expression == "document.location.toString()") {
                result["value"] = address;
            } else if (expression == "document.title") {
                result["value"] = title;
            } else if (expression.find("activate-button") != std::string::npos) {
                result = {{"type", "boolean"}, {"value", false}};
            } else {
                result = {{"type", "number"}, {"value", entries}};
            }
            link.reply(cmd, {{"result", result}});
        });
        auto query = [this](const json::object& cmd) {
            std::lock_guard lock(mutex);
            auto it = matches.find(testing::paramOf(cmd, "selector"));
            return it == matches.end() ? std::vector<std::int64_t>{} : it->second;
        };
        peer.on("DOM.querySelector", [this, query](const json::object& cmd, PeerLink& link) {
            if (testing::paramOf(cmd, "selector") == kItemLinkSelector) {
                // A look for the list's first link: the next of `linkLookErrors` fail, as when
                // the page goes away while it is asked.
                std::lock_guard lock(mutex);
                lookTimes.push_back(Clock::now());
                if (linkLookErrors > 0) {
                    --linkLookErrors;
                    return link.replyError(cmd, -32000, "Could not find node with given id");
                }
            }
            auto ids = query(cmd);
            link.reply(cmd, {{"nodeId", ids.empty() ? 0 : ids.front()}});
        });
        peer.on("DOM.querySelectorAll", [query](const json::object& cmd, PeerLink& link) {
            json::array ids;
            for (auto id : query(cmd)) ids.push_back(id);
            link.reply(cmd, {{"nodeIds", ids}});
        });
        peer.on("DOM.getContentQuads", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"quads", json::array{json::array{0, 0, 10, 0, 10, 10, 0, 10}}}});
        });
        peer.on("DOM.getBoxModel", [](const json::object& cmd, PeerLink& link) {
            link.reply(cmd, {{"model", json::object{{"width", 10}, {"height", 10}}}});
        });
        peer.on("DOM.resolveNode", [](const json::object& cmd, PeerLink& link) {
            const auto id = cmd.at("params").at("nodeId").as_int64();
            link.reply(cmd, {{"object", json::object{{"objectId", std::to_string(id)}}}});
        });
        peer.on("Runtime.callFunctionOn", [this](const json::object& cmd, PeerLink& link) {
            const json::object& params = cmd.at("params").as_object();
            const std::string script(params.at("functionDeclaration").as_string());
            auto replyText = [&](std::string value) {
                link.reply(cmd, {{"result", json::object{{"type", "string"}, {"value", value}}}});
            };
            if (script.find("this[name] = value") != std::string::npos)  // a property written
                return replyText(std::string(params.at("arguments").at(1).at("value").as_string()));
            if (script.find("return this[name]") != std::string::npos) {  // a property read
                std::lock_guard lock(mutex);
                std::string value;
                if (!fieldReads.empty()) {
                    value = fieldReads.front();
                    fieldReads.erase(fieldReads.begin());
                }
                return replyText(value);
            }
            if (script.find("innerText") == std::string::npos)  // the visible and blur scripts
                return link.reply(cmd,
                                  {{"result", json::object{{"type", "boolean"}, {"value", true}}}});
            std::lock_guard lock(mutex);
            const auto id = std::stoll(std::string(params.at("objectId").as_string()));
            link.reply(cmd, {{"result", json::object{{"type", "string"}, {"value", texts[id]}}}});
        });
    }

    // Opens the session on the shop's tab and announces its execution context.
    Session& open(std::chrono::milliseconds elementTimeout) {
        {
            std::lock_guard lock(mutex);
            peer.browser().document = document();
        }
        tab.options.elementTimeout = elementTimeout;
        EXPECT_TRUE(tab.open());
        EXPECT_TRUE(peer.announceContext(*tab));
        return *tab;
    }

    // The tab lands on `to`, as after a redirect or a navigation by a script of the page.
    void land(PeerLink& link, const std::string& to) {
        link.event("Page.frameNavigated",
                   {{"frame", json::object{{"id", "FRAME-1"}, {"loaderId", "L1"}, {"url", to}}}},
                   "SESSION-1");
        link.event("DOM.documentUpdated", {}, "SESSION-1");
    }
    void moveTo(const std::string& to) {
        {
            std::lock_guard lock(mutex);
            address = to;
            matches.clear();
        }
        land(*peer.link(), to);
    }

    std::size_t sent(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& m : peer.methods()) n += m == method;
        return n;
    }

    config::Settings settings;
    std::mutex mutex;
    std::string address = "https://shop.test/mypage/listings";
    std::string title = "出品した商品";
    std::int64_t entries = 0;
    std::int64_t httpStatus = 0;  // when set, the document's HTTP answer is reported first
    json::array nodes;
    std::map<std::string, std::vector<std::int64_t>> matches;
    std::map<std::int64_t, std::string> texts;
    std::vector<std::string> fieldReads;       // what the price field reads, one read after another
    int linkLookErrors = 0;                    // looks for the list's first link that fail
    std::vector<Clock::time_point> lookTimes;  // when each look for its first link came
    testing::PeerSession tab;                  // after what its scripts use
    DevToolsPeer& peer = tab.peer;

  private:
    // #document(1) > HTML(2) > [HEAD(3), BODY(4) > nodes]
    json::object document() const {
        json::object doc = testing::BrowserModel::defaultDocument();
        json::object& body =
            doc["children"].as_array()[0].as_object()["children"].as_array()[1].as_object();
        body["children"] = nodes;
        body["childNodeCount"] = nodes.size();
        return doc;
    }
};

const std::string kList = kItemListSelector;
const std::string kLinks = kItemLinkSelector;

TEST(ListingCollection, TheAddressAfterTheLoadAndTheLinksDecideTheResult) {
    struct Case {
        const char* what;
        std::string address;  // after the load
        std::vector<std::string> hrefs;
        std::vector<std::string> ids;
        bool onListings;
    };
    const std::string listings = "https://shop.test/mypage/listings";
    const std::vector<Case> cases{
        {"the listings page",
         listings,
         {"/item/a1", "/item/a2", "/item/a1"},
         {"a1", "a2", "a1"},
         true},
        {"links that all lead elsewhere",
         listings,
         {"https://shop.test/item/a1", "item/a2", "/items/a3", "/ITEM/a4", ""},
         {},
         true},
        {"a trailing slash", listings + "/", {"/item/a1"}, {}, false},
        {"a query", listings + "?page=2", {"/item/a1"}, {}, false},
        {"a fragment", listings + "#top", {"/item/a1"}, {}, false},
        {"other letter case", "https://shop.test/MyPage/listings", {"/item/a1"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        shop.address = c.address;
        shop.nodes.push_back(element(5, "UL", {"data-testid", "listed-item-list"}));
        shop.matches[kList] = {5};
        for (std::size_t i = 0; i < c.hrefs.size(); ++i) {
            const auto id = std::int64_t(10 + i);
            shop.nodes.push_back(element(id, "A", {"href", c.hrefs[i]}));
            shop.matches[kLinks].push_back(id);
        }
        Session& s = shop.open(5s);
        testing::RunLogCapture log;
        auto [ids, onListings] = NavigateToZelkoraMyPageListings(s, shop.settings);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(onListings, c.onListings);
        // The list was waited for and its links were read all the same.
        EXPECT_EQ(shop.sent("DOM.querySelectorAll"), 1u);
        EXPECT_EQ(log.lines(), c.onListings ? std::vector<std::string>{"Page title: 出品した商品"}
                                            : std::vector<std::string>{});
    }
}

TEST(ListingCollection, TheWaitsEndAsSoonAsTheTabIsOnTheSigninHost) {
    const std::string signin = "https://login.shop.test/signin?return=%2Fmypage%2Flistings";
    struct Case {
        const char* what;
        std::string landing;  // where the navigation lands
        bool list;            // the listings page shows its list, without any link
        bool thenSignin;      // a script of the page then sends the tab to the sign-in host
    };
    const std::vector<Case> cases{
        {"sent there by the server", signin, false, false},
        {"sent there by a script while the list is awaited", "https://shop.test/mypage/listings",
         false, true},
        {"sent there by a script while the first link is awaited",
         "https://shop.test/mypage/listings", true, true},
        {"on the sign-in host with an explicit port", "https://login.shop.test:8443/signin", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        shop.address = c.landing;
        if (c.list) {
            shop.nodes.push_back(element(5, "UL", {"data-testid", "listed-item-list"}));
            shop.matches[kList] = {5};
        }
        Session& s = shop.open(30s);
        testing::RunLogCapture log;
        const auto start = Clock::now();
        auto collected = std::async(
            std::launch::async, [&] { return NavigateToZelkoraMyPageListings(s, shop.settings); });
        if (c.thenSignin) {
            EXPECT_EQ(collected.wait_for(300ms), std::future_status::timeout);
            // Waiting for the list, or for it to settle: nothing read yet.
            EXPECT_EQ(shop.sent("DOM.querySelectorAll"), 0u);
            shop.moveTo(signin);
        }
        ASSERT_EQ(collected.wait_for(5s), std::future_status::ready) << "not the bound of 30 s";
        auto [ids, onListings] = collected.get();
        EXPECT_TRUE(ids.empty());
        EXPECT_FALSE(onListings);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
        // The sign-in check that follows sees the tab where it is.
        auto [ng, err] = IsLoginDomain(s, shop.settings);
        EXPECT_FALSE(err) << err->message();
        EXPECT_TRUE(ng);
    }
}

// The list decides when it is read, by the events the page state follows inside it: a list with
// a link once nothing inside it has changed for a second (and no request that the page started as
// it changed is open), whatever the rest of the page does; one without a link once the whole page
// has settled, or at the bound. The browser is asked for the first link once per state of the
// list (again when it could not tell), and for nothing else until the links are read.
TEST(ListingCollection, TheListDecidesWhenItIsReadWhateverTheRestOfThePageDoes) {
    auto request = [](const char* id, const char* type = "XHR") {
        return json::object{{"requestId", id}, {"loaderId", "L1"}, {"type", type}};
    };
    // What the page does at a moment after the collection started.
    struct Act {
        std::chrono::milliseconds at;
        std::string method;
        json::object params;
        std::vector<std::int64_t> links;  // the list's links from then on, when not empty
    };
    auto listChanged = [](std::int64_t count) {
        return json::object{{"nodeId", 5}, {"childNodeCount", count}};
    };
    // A ping every 300 ms and a clock outside the list every 250 ms, for 6 s.
    std::vector<Act> busy;
    for (int t = 100; t < 6000; t += 300) {
        const std::string id = "P" + std::to_string(t);
        busy.push_back(
            {std::chrono::milliseconds(t), "Network.requestWillBeSent", request(id.c_str()), {}});
        busy.push_back({std::chrono::milliseconds(t + 20),
                        "Network.loadingFinished",
                        {{"requestId", id}},
                        {}});
    }
    for (int t = 50; t < 6000; t += 250)
        busy.push_back({std::chrono::milliseconds(t),
                        "DOM.attributeModified",
                        {{"nodeId", 4}, {"name", "data-time"}, {"value", std::to_string(t)}},
                        {}});
    auto with = [](std::vector<Act> acts, const std::vector<Act>& more) {
        acts.insert(acts.end(), more.begin(), more.end());
        std::stable_sort(acts.begin(), acts.end(),
                         [](const Act& a, const Act& b) { return a.at < b.at; });
        return acts;
    };
    struct Case {
        const char* what;
        std::vector<Act> acts;
        int linkLookErrors;
        std::vector<std::string> ids;
        std::vector<std::chrono::milliseconds> looks;  // the earliest time of each look
        std::chrono::milliseconds within;              // the collection's end at the latest
    };
    const std::vector<Act> fetchedAt2s{
        {0ms, "Network.requestWillBeSent", request("R1"), {}},
        {2000ms, "DOM.childNodeCountUpdated", listChanged(1), {10}},
        {2010ms, "Network.loadingFinished", {{"requestId", "R1"}}, {}},
    };
    const std::vector<Case> cases{
        {"an empty shop on a quiet page", {}, 0, {}, {1000ms}, 2500ms},
        {"the page goes away while the link is looked for", {}, 1, {}, {1000ms, 1000ms}, 2500ms},
        {"a list fetched 2 s late", fetchedAt2s, 0, {"a1"}, {1000ms, 3000ms}, 4000ms},
        {"a list fetched 2 s late on a busy page",
         with(busy, fetchedAt2s),
         0,
         {"a1"},
         {1000ms, 3000ms},
         4000ms},
        {"a list in two parts 1.5 s apart on a busy page",
         with(busy,
              {
                  {800ms, "DOM.childNodeCountUpdated", listChanged(1), {10}},
                  {810ms, "Network.requestWillBeSent", request("R2"), {}},
                  {2300ms, "DOM.childNodeCountUpdated", listChanged(2), {10, 11}},
                  {2310ms, "Network.loadingFinished", {{"requestId", "R2"}}, {}},
              }),
         0,
         {"a1", "a2"},
         {3300ms},
         4500ms},
        {"an empty shop whose page never settles",
         with(busy, {{0ms, "Network.requestWillBeSent", request("LONG"), {}}}),
         0,
         {},
         {1000ms},
         5000ms},
        {"an event stream stays open",
         {{0ms, "Network.requestWillBeSent", request("ES", "EventSource"), {}}},
         0,
         {},
         {1000ms},
         2500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        shop.nodes.push_back(element(5, "UL", {"data-testid", "listed-item-list"}));
        shop.nodes.push_back(element(10, "A", {"href", "/item/a1"}));
        shop.nodes.push_back(element(11, "A", {"href", "/item/a2"}));
        shop.matches[kList] = {5};
        shop.linkLookErrors = c.linkLookErrors;
        Session& s = shop.open(4s);
        testing::RunLogCapture log;
        const std::size_t evaluations = shop.sent("Runtime.evaluate");
        const auto start = Clock::now();
        Clock::time_point end;
        auto collected = std::async(std::launch::async, [&] {
            auto result = NavigateToZelkoraMyPageListings(s, shop.settings);
            end = Clock::now();
            return result;
        });
        auto link = shop.peer.link();
        for (const auto& act : c.acts) {
            if (collected.wait_until(start + act.at) == std::future_status::ready) break;
            if (!act.links.empty()) {
                std::lock_guard lock(shop.mutex);
                shop.matches[kLinks] = act.links;
            }
            link->event(act.method, act.params, "SESSION-1");
        }
        ASSERT_EQ(collected.wait_for(10s), std::future_status::ready);
        auto [ids, onListings] = collected.get();
        const auto took = end - start;
        EXPECT_EQ(ids, c.ids);
        // Read and found empty, also on the page that never settles.
        EXPECT_TRUE(onListings);
        EXPECT_LT(took, c.within);
        std::vector<Clock::time_point> lookTimes;
        {
            std::lock_guard lock(shop.mutex);
            lookTimes = shop.lookTimes;
        }
        ASSERT_EQ(lookTimes.size(), c.looks.size());
        for (std::size_t i = 0; i < lookTimes.size(); ++i)
            EXPECT_GE(lookTimes[i] - start, c.looks[i]) << "look " << i;
        EXPECT_EQ(shop.sent("DOM.querySelectorAll"), c.ids.empty() ? 0u : 1u);
        EXPECT_EQ(shop.sent("Runtime.evaluate") - evaluations, 2u)
            << "the address and the title alone";
        EXPECT_EQ(log.lines(), std::vector<std::string>{"Page title: 出品した商品"});
    }
}

// Once settled, the list's last entry is brought into view, once when the list does not grow and
// again after each part that it grows by; nothing else is scrolled or clicked. The wire of a
// visit to a list that does not grow differs from one without the scroll by that one command.
TEST(ListingCollection, TheLastEntryIsBroughtIntoViewWhileTheListGrows) {
    auto entry = [](std::int64_t li, std::int64_t a, const std::string& id) {
        json::object link = element(a, "A", {"href", "/item/" + id});
        link["parentId"] = li;
        json::object item = element(li, "LI", {});
        item["parentId"] = 5;
        item["children"] = json::array{link};
        item["childNodeCount"] = 1;
        return item;
    };
    struct Case {
        const char* what;
        int parts;  // parts of two entries that the list shows in all
        std::vector<std::string> ids;
        std::vector<std::int64_t> scrolled;  // the entries brought into view, in order
    };
    const std::vector<Case> cases{
        {"a list that does not grow", 1, {"a1", "a2"}, {21}},
        {"a list that grows twice", 3, {"a1", "a2", "a3", "a4", "a5", "a6"}, {21, 23, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        json::object list = element(5, "UL", {"data-testid", "listed-item-list"});
        list["children"] = json::array{entry(20, 10, "a1"), entry(21, 11, "a2")};
        list["childNodeCount"] = 2;
        shop.nodes.push_back(list);
        shop.matches[kList] = {5};
        shop.matches[kLinks] = {10, 11};
        int shown = 1;
        std::vector<std::int64_t> scrolled;
        shop.peer.on("DOM.scrollIntoViewIfNeeded", [&](const json::object& cmd, PeerLink& link) {
            const std::int64_t node = cmd.at("params").at("nodeId").as_int64();
            link.reply(cmd, {});
            std::lock_guard lock(shop.mutex);
            scrolled.push_back(node);
            if (shown >= c.parts) return;
            // The next part: two entries appended after the last one.
            for (int k = 0; k < 2; ++k) {
                const std::int64_t n = 2 * shown + k;  // the entry's index from 0
                const std::int64_t li = 20 + n, a = 10 + n;
                link.event("DOM.childNodeInserted",
                           {{"parentNodeId", 5},
                            {"previousNodeId", li - 1},
                            {"node", entry(li, a, "a" + std::to_string(n + 1))}},
                           "SESSION-1");
                shop.matches[kLinks].push_back(a);
            }
            ++shown;
        });
        Session& s = shop.open(5s);
        testing::RunLogCapture log;
        const std::size_t before = shop.peer.methods().size();
        auto [ids, onListings] = NavigateToZelkoraMyPageListings(s, shop.settings);
        EXPECT_EQ(ids, c.ids);
        EXPECT_TRUE(onListings);
        {
            std::lock_guard lock(shop.mutex);
            EXPECT_EQ(scrolled, c.scrolled);
        }
        if (c.parts > 1) continue;
        // The whole wire of the visit, replies to the tab's own fetches aside.
        const std::vector<std::string> all = shop.peer.methods();
        std::vector<std::string> wire(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::erase(wire, "DOM.getDocument");
        EXPECT_EQ(wire, (std::vector<std::string>{
                            "Page.navigate",
                            "Runtime.evaluate",   // the address
                            "Runtime.evaluate",   // the title
                            "DOM.querySelector",  // the list shows
                            "DOM.getBoxModel", "DOM.resolveNode", "Runtime.callFunctionOn",
                            "Runtime.releaseObject",
                            "DOM.querySelector",  // the list, to watch it
                            "DOM.querySelector",  // its first link, once it has settled
                            "DOM.scrollIntoViewIfNeeded",
                            "DOM.querySelectorAll",  // its links, read
                        }));
    }
}

// A list that the listing collection waited for in vain is not waited for again: the pass makes
// its file and fails at once, without visiting the page.
TEST(PriceLog, AListThatTheCollectionNeverReadIsNotWaitedForAgain) {
    Shop shop;
    Session& s = shop.open(30s);
    testing::TempDir work;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    const auto start = Clock::now();
    auto err = logPrice(s, shop.settings, {}, nullptr, /*listShown=*/false);
    const auto took = Clock::now() - start;
    std::filesystem::current_path(previous);
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err->message(),
        "一覧ページの読み込み失敗: the item list did not show when the listings were collected");
    EXPECT_LT(took, 1s);
    EXPECT_EQ(shop.sent("Page.navigate"), 0u);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(work.path() + "/ZelkoraLog"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// What the tab landed on after an edit page's navigation is known from the page state: neither a
// sign-in page nor an HTTP error page is waited on for a form, and nothing is asked of the
// browser to tell.
TEST(DiscountPass, ASignedOutSellerAndAShopThatTurnsTheRunAwayAreSeenWithoutWaitingForTheForm) {
    struct Case {
        const char* what;
        std::string landing;
        std::int64_t status;
        bool signedOut;
        bool gaveUp;
        std::size_t navigations;
        std::size_t lines;
    };
    const std::vector<Case> cases{
        {"sent to the sign-in host", "https://login.shop.test/signin", 200, true, false, 1, 0},
        {"answered 429", "https://shop.test/sell/edit/a", 429, false, true, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        shop.address = c.landing;
        shop.httpStatus = c.status;
        Session& s = shop.open(30s);
        testing::RunLogCapture log;
        const auto start = Clock::now();
        const auto outcome = discountPrices(s, shop.settings, {"a", "b", "c", "d", "e"});
        EXPECT_LT(Clock::now() - start, 3s) << "not the bound of 30 s";
        EXPECT_EQ(outcome.signedOut, c.signedOut);
        EXPECT_EQ(outcome.gaveUp, c.gaveUp);
        EXPECT_EQ(outcome.changes, 0u);
        EXPECT_EQ(shop.sent("Page.navigate"), c.navigations);
        EXPECT_EQ(shop.sent("DOM.querySelector") + shop.sent("DOM.querySelectorAll"), 0u);
        EXPECT_EQ(log.lines().size(), c.lines);
        for (const auto& line : log.lines())
            EXPECT_NE(line.find("HTTP 429 Too Many Requests"), std::string::npos) << line;
    }
}

TEST(PriceLog, AnEntryThatCannotBeReadIsCountedFromZero) {
    Shop shop;
    shop.nodes.push_back(element(5, "UL", {"data-testid", "listed-item-list"}));
    shop.matches[kList] = {5};
    shop.entries = 3;
    // Only the second entry has its link, label and price.
    const std::string second = kList + " > li:nth-child(2)";
    shop.nodes.push_back(element(21, "A", {"href", "/item/b2"}));
    shop.nodes.push_back(element(22, "P", {"data-testid", "item-label"}));
    shop.nodes.push_back(element(23, "SPAN", {"data-testid", "price"}));
    shop.matches[second + " a"] = {21};
    shop.matches[second + " p[data-testid=\"item-label\"]"] = {22};
    shop.matches[second + " span[data-testid=\"price\"]"] = {23};
    shop.texts = {{22, "折りたたみ傘"}, {23, "¥\n4,000"}};
    Session& s = shop.open(200ms);

    testing::TempDir work;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    auto err = logPrice(s, shop.settings, {"b2"});
    std::filesystem::current_path(previous);
    ASSERT_FALSE(err) << err->message();

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(work.path() + "/ZelkoraLog"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(files[0].string()));
    static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(std::regex_search(line, prefix, std::regex_constants::match_continuous))
            << line;
        lines.push_back(line.substr(20));
    }
    auto unreadable = [&](int position) {
        const std::string link = kList + " > li:nth-child(" + std::to_string(position) + ") a";
        return "商品 " + std::to_string(position - 1) + " の取得エラー: waiting for " +
               text::quote(link) + " timed out after 200ms";
    };
    EXPECT_EQ(lines, (std::vector<std::string>{
                         unreadable(1),
                         "商品 b2：商品名「折りたたみ傘」 現在価格（Before）=4000円",
                         unreadable(3),
                     }));
}

TEST(DiscountPass, TheSaveButtonIsPressedOnlyOnceTheFieldHoldsTheNewPrice) {
    const std::string input = "input[name=\"price\"]";
    const std::string button = "button[data-testid=\"edit-button\"]";
    struct Case {
        const char* what;
        std::vector<std::string> reads;  // the price before, then each read-back
        bool typedOver;                  // the field's text was selected and typed over
        bool pressed;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases{
        {"the field holds the new price", {"5000", "4900"}, false, true, {}},
        {"a re-render put the old price back once", {"5000", "50004900", "4900"}, true, true, {}},
        {"the field never holds the new price",
         {"5000", "50004900", "5000"},
         true,
         false,
         {"商品 r1 の価格欄に 4900 を入力できなかったため保存しませんでした（価格欄の値: "
          "\"5000\"）"}},
        // The keys went to another field (the focus moved while they were sent): typing over the
        // price and saving would save that field with them.
        {"the typed digits did not reach the field",
         {"5000", ""},
         false,
         false,
         {"商品 r1 の価格欄に 4900 を入力できなかったため保存しませんでした（価格欄の値: "
          "\"\"）"}},
        {"the field holds other text than the typed digits",
         {"5000", "49005000"},
         false,
         false,
         {"商品 r1 の価格欄に 4900 を入力できなかったため保存しませんでした（価格欄の値: "
          "\"49005000\"）"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shop shop;
        shop.address = "https://shop.test/sell/edit/r1";
        shop.nodes.push_back(element(30, "INPUT", {"name", "price"}));
        shop.nodes.push_back(element(31, "BUTTON", {"data-testid", "edit-button"}));
        shop.matches = {{"body", {4}}, {input, {30}}, {button, {31}}};
        shop.fieldReads = c.reads;
        Session& s = shop.open(5s);
        testing::RunLogCapture log;
        PriceMap announced;
        const std::size_t changes = discountPrices(s, shop.settings, {"r1"}, &announced).changes;
        EXPECT_EQ(changes, c.pressed ? 1u : 0u);
        EXPECT_EQ(log.lines(), c.log);
        // An item left unsaved has its line and is not looked for on the listings page.
        EXPECT_EQ(announced.contains("r1"), c.pressed);

        std::size_t mouse = 0, selectAll = 0, reads = 0;
        bool readBeforeClick = false;
        for (const auto& m : shop.peer.received()) {
            const std::string method = testing::methodOf(m);
            if (method == "Input.dispatchMouseEvent") {
                ++mouse;
                readBeforeClick = reads == c.reads.size();
            }
            if (method == "Input.dispatchKeyEvent" &&
                m.at("params").as_object().contains("commands")) {
                EXPECT_EQ(m.at("params").at("commands"), json::value(json::array{"selectAll"}));
                EXPECT_EQ(m.at("params").at("modifiers").as_int64(), 2);
                ++selectAll;
            }
            const std::string function = testing::paramOf(m, "functionDeclaration");
            if (method == "Runtime.callFunctionOn" &&
                function.find("return this[name]") != std::string::npos &&
                function.find("this[name] = value") == std::string::npos)  // a read, not a write
                ++reads;
        }
        EXPECT_EQ(reads, c.reads.size());
        EXPECT_EQ(selectAll, c.typedOver ? 1u : 0u);
        // Pressed and released once, after the last read; never when the field read wrong twice.
        EXPECT_EQ(mouse, c.pressed ? 2u : 0u);
        if (c.pressed) {
            EXPECT_TRUE(readBeforeClick);
        }
    }
}

// A restore works an edit page exactly as the discount does: the same commands in the same order,
// only the typed digits differ. Both wires are kept in test-output/restore-wire.txt.
TEST(RestorePass, SendsTheDiscountsCommandsButForTheTypedDigits) {
    const std::string input = "input[name=\"price\"]";
    const std::string button = "button[data-testid=\"edit-button\"]";
    // The commands of one item's turn, each without its id; the keys' texts apart.
    struct Wire {
        std::vector<std::string> commands;
        std::vector<std::string> raw;  // as sent, the digits in place
        std::string typed;
        std::vector<std::string> lines;  // standard output is not captured: the run log's
    };
    auto work = [&](const std::string& newPrice, bool restore) {
        Shop shop;
        shop.address = "https://shop.test/sell/edit/r1";
        shop.nodes.push_back(element(30, "INPUT", {"name", "price"}));
        shop.nodes.push_back(element(31, "BUTTON", {"data-testid", "edit-button"}));
        shop.matches = {{"body", {4}}, {input, {30}}, {button, {31}}};
        shop.fieldReads = {"5000", newPrice};
        Session& s = shop.open(5s);
        const std::size_t before = shop.peer.received().size();
        testing::RunLogCapture log;
        PriceMap announced;
        const RestorePlan plan{"ZelkoraLog/20261217090001.log", {{"r1", std::stoll(newPrice)}}};
        const auto outcome = restore ? restorePrices(s, shop.settings, {"r1"}, plan, &announced)
                                     : discountPrices(s, shop.settings, {"r1"}, &announced);
        EXPECT_EQ(outcome.changes, 1u);
        EXPECT_EQ(announced, (PriceMap{{"r1", std::stoll(newPrice)}}));
        Wire wire;
        wire.lines = log.lines();
        const auto received = shop.peer.received();
        for (std::size_t i = before; i < received.size(); ++i) {
            json::object m = received[i];
            m.erase("id");
            wire.raw.push_back(json::serialize(m));
            if (testing::methodOf(m) == "Input.dispatchKeyEvent" ||
                testing::methodOf(m) == "Input.insertText") {
                json::object& params = m["params"].as_object();
                if (auto* t = params.if_contains("text"); t && params.at("type") == "char")
                    wire.typed += std::string(t->as_string());
                for (const char* key : {"text", "unmodifiedText", "key", "code",
                                        "windowsVirtualKeyCode", "nativeVirtualKeyCode"})
                    if (params.contains(key)) params[key] = "<digit>";
            }
            wire.commands.push_back(json::serialize(m));
        }
        return wire;
    };
    const Wire discounted = work("4900", false);
    const Wire restored = work("5100", true);
    EXPECT_EQ(discounted.typed, "4900");
    EXPECT_EQ(restored.typed, "5100");
    EXPECT_EQ(restored.commands, discounted.commands);
    EXPECT_GT(discounted.commands.size(), 10u);
    EXPECT_EQ(restored.lines, std::vector<std::string>{});

    const std::string dir = ZELKORA_BINARY_DIR "/test-output";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/restore-wire.txt");
    for (const auto& [name, wire] : {std::pair{"discount 5000 -> 4900", &discounted},
                                     std::pair{"restore 5000 -> 5100", &restored}}) {
        out << "== " << name << " (typed " << wire->typed << ")\n";
        for (const auto& c : wire->raw) out << c << "\n";
    }
}

}  // namespace
}  // namespace zelkora::app
