// Shops whose pages never rest and lists that come late, in parts or as they are scrolled, end to
// end against headless Chromium and the demo shop: the list itself decides when it is read, so
// every item is worked and both price logs hold every item; an empty shop still ends soon, with
// the line that its list was read and held nothing; a list that never shows fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kReadAndEmpty =
    "出品中の商品一覧に商品が見つかりませんでした。価格は変更しません";
const std::string kCouldNotRead =
    "を読み取れなかったため、商品が見つかりませんでした。価格は変更しません";

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The item IDs of a price log's price lines, in order.
std::vector<std::string> loggedItems(const std::filesystem::path& file) {
    std::vector<std::string> ids;
    for (const auto& line : splitLines(readFile(file.string()))) {
        const auto mark = line.find("：商品名「");
        if (mark == std::string::npos || line.find("現在価格（Before）=") == std::string::npos)
            continue;
        const auto from = line.find("商品 ") + std::string("商品 ").size();
        ids.push_back(line.substr(from, mark - from));
    }
    return ids;
}

json::array itemsNamed(const std::string& prefix, int count) {
    json::array items;
    for (int i = 1; i <= count; ++i)
        items.push_back(json::object{{"id", prefix + std::to_string(i)},
                                     {"name", "商品 " + prefix + std::to_string(i)},
                                     {"price", 5000 + i}});
    return items;
}

std::vector<std::string> idsOf(const json::array& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.emplace_back(item.at("id").as_string());
    return ids;
}

class BusyShop : public ShopTest {
  protected:
    // Runs the tool and checks that every one of `items` was lowered by 100 yen and is in both
    // new price logs, in order.
    void expectEveryItemWorked(const json::array& items) {
        const std::size_t logsBefore = priceLogs(workDir()).size();
        const ToolRun run = this->run({}, 180s);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::cout << "[ figures  ] run took " << run.elapsed.count() << " ms\n";
        EXPECT_EQ(countLines(run.logMessages(), "商品が見つかりませんでした"), 0u) << run.err;
        const auto shop = recorded(market().state());
        for (const auto& item : items) {
            const std::string id(item.at("id").as_string());
            EXPECT_EQ(shop.at(id).price, item.at("price").as_int64() - 100) << id;
        }
        const auto logs = priceLogs(workDir());
        ASSERT_EQ(logs.size(), logsBefore + 2) << run.err;
        EXPECT_EQ(loggedItems(logs[logsBefore]), idsOf(items));
        EXPECT_EQ(loggedItems(logs[logsBefore + 1]), idsOf(items));
    }
};

// A long poll, a ping every 300 ms, a clock that changes every 250 ms: each on a page whose list
// is answered 2 s late.
TEST_F(BusyShop, EachKindOfBusyPageWithTheListTwoSecondsLateIsWorkedInFull) {
    const struct {
        const char* what;
        std::vector<std::string> busy;
    } cases[] = {
        {"a long poll", {"--long-poll"}},
        {"a ping every 300 ms", {"--ping", "300"}},
        {"a clock that changes every 250 ms", {"--clock", "250"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.busy;
        args.insert(args.end(), {"--list-delay", "2"});
        const json::array items = itemsNamed("b", 2);
        openShop(items, args);
        expectEveryItemWorked(items);
    }
}

// Two parts 1.5 s apart (each answered 1.5 s after it was asked for) on a page whose clock
// never stops: the second part is waited for.
TEST_F(BusyShop, AListInTwoPartsOnATickingPageIsWorkedInFull) {
    const json::array items = itemsNamed("p", 4);
    openShop(items, {"--clock", "250", "--list-parts", "2", "--list-delay", "1.5"});
    expectEveryItemWorked(items);
}

// An empty shop: on a page that never rests it is believed once its list has stayed without a
// link for the wait's bound, and on a quiet page at once; both say the list was read and empty.
TEST_F(BusyShop, AnEmptyShopEndsWithTheLineThatItsListWasReadAndEmpty) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::chrono::milliseconds within;
    } cases[] = {
        {"a clock and a long poll", {"--clock", "250", "--long-poll"}, 35s},
        {"a quiet page", {}, 8s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openShop({}, c.args);
        const ToolRun run = this->run({}, 120s);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::cout << "[ figures  ] " << c.what << ": run took " << run.elapsed.count() << " ms\n";
        EXPECT_LT(run.elapsed, c.within);
        const auto log = run.logMessages();
        EXPECT_EQ(countLines(log, kReadAndEmpty), 1u) << run.err;
        EXPECT_EQ(countLines(log, kCouldNotRead), 0u) << run.err;
        EXPECT_EQ(countLines(run.outLines(), "Processing "), 0u);
    }
}

// A signed-in seller whose listings page no longer shows the list marker (a script renames it):
// the run waits for it once, says it could not read the list, makes both price logs, changes
// nothing and ends with exit status 1, after its end actions.
TEST_F(BusyShop, AListThatNeverShowsFailsTheRunAfterOneWait) {
    openShop(json::array{json::object{{"id", "u1"},
                                      {"name", "商品 u1"},
                                      {"price", 4000},
                                      {"nameHtml",
                                       "商品 u1<script>document.currentScript.closest('ul')"
                                       ".setAttribute('data-testid', 'items');</script>"}}},
             {});
    const std::size_t logsBefore = priceLogs(workDir()).size();
    const auto before = browser().targets();
    const ToolRun run = this->run({}, 120s);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    std::cout << "[ figures  ] run took " << run.elapsed.count() << " ms\n";
    EXPECT_LT(run.elapsed, 45s);
    const auto log = run.logMessages();
    EXPECT_EQ(countLines(log, kCouldNotRead), 1u) << run.err;
    EXPECT_EQ(countLines(log, "出品中の商品一覧からログファイル作成失敗: 一覧ページの読み込み失敗"),
              2u)
        << run.err;
    EXPECT_EQ(priceLogs(workDir()).size(), logsBefore + 2);
    EXPECT_EQ(recorded(market().state()).at("u1").price, 4000);
    EXPECT_EQ(editPageRequests(), 0u);
    EXPECT_EQ(browser().targetsOnce(before), before) << "the tab is closed";
}

// An endless list: 24 items in three parts of 8, the next part fetched once the marker below the
// list comes into view; and a list of one part behind such a marker, which never grows.
TEST_F(BusyShop, AnEndlessListIsWorkedInFull) {
    const struct {
        const char* what;
        json::array items;
        const char* parts;
    } cases[] = {
        {"24 items in three parts", itemsNamed("e", 24), "3"},
        {"3 items in one part", itemsNamed("o", 3), "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openShop(c.items, {"--list-parts", c.parts, "--load-on-scroll"});
        expectEveryItemWorked(c.items);
    }
}

}  // namespace
}  // namespace zelkora::testing
