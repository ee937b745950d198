// Pages that do things late, end to end against headless Chromium and the demo shop: a listings
// page that draws its item list empty and fetches the entries afterwards, and an edit form that
// moves the focus to another field while the price is being typed. Neither may end in a run that
// did nothing, or saved something else, and looks done.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kNoItems = "出品中の商品一覧に商品が見つかりませんでした。価格は変更しません";

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The price lines of a price log file, without their date and time.
std::vector<std::string> priceLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    for (const auto& line : splitLines(readFile(file.string())))
        if (line.find("現在価格（Before）=") != std::string::npos) lines.push_back(line.substr(20));
    return lines;
}

std::string priceLine(const std::string& id, const std::string& name, std::int64_t price) {
    return "商品 " + id + "：商品名「" + name + "」 現在価格（Before）=" + std::to_string(price) +
           "円";
}

class LatePages : public ShopTest {};

// The list arrives 4 s after the page is drawn: every item is worked, and both price logs hold
// every item; an empty shop whose list comes as late still ends within a few seconds of it.
TEST_F(LatePages, AListThatThePageFetchesLateIsWorkedInFull) {
    const json::array three{
        json::object{{"id", "late1"}, {"name", "遅い一つ目"}, {"price", 5000}},
        json::object{{"id", "late2"}, {"name", "遅い二つ目"}, {"price", 4000}},
        json::object{{"id", "late3"}, {"name", "遅い三つ目"}, {"price", 3050}},
    };
    const struct {
        const char* what;
        json::array items;
        const char* delay;
    } cases[] = {
        {"three items, list after 4 s", three, "4"},
        {"an empty shop, list after 4 s", {}, "4"},
        {"an empty shop, list at once", {}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        openShop(c.items, {"--list-delay", c.delay});
        const std::size_t logsBefore = priceLogs(workDir()).size();
        const ToolRun run = this->run({}, 120s);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::cout << "[ figures  ] " << c.what << ": run took " << run.elapsed.count() << " ms\n";
        const auto log = run.logMessages();
        const auto logs = priceLogs(workDir());
        ASSERT_EQ(logs.size(), logsBefore + 2) << run.err;
        if (c.items.empty()) {
            EXPECT_EQ(countLines(log, kNoItems), 1u) << run.err;
            EXPECT_EQ(countLines(run.outLines(), "Processing "), 0u);
            // The price log passes do not wait for a list that cannot hold a listed item.
            EXPECT_LT(run.elapsed, 4s + 15s) << "not the 30 s bound of a wait";
            continue;
        }
        EXPECT_EQ(countLines(log, kNoItems), 0u) << run.err;
        EXPECT_EQ(countLines(run.outLines(), "の価格変更完了"), 3u) << run.out;
        const auto shop = recorded(market().state());
        EXPECT_EQ(shop.at("late1").price, 4900);
        EXPECT_EQ(shop.at("late2").price, 3900);
        EXPECT_EQ(shop.at("late3").price, 3000);
        EXPECT_EQ(priceLines(logs[logsBefore]),
                  (std::vector<std::string>{priceLine("late1", "遅い一つ目", 5000),
                                            priceLine("late2", "遅い二つ目", 4000),
                                            priceLine("late3", "遅い三つ目", 3050)}));
        EXPECT_EQ(priceLines(logs[logsBefore + 1]),
                  (std::vector<std::string>{priceLine("late1", "遅い一つ目", 4900),
                                            priceLine("late2", "遅い二つ目", 3900),
                                            priceLine("late3", "遅い三つ目", 3000)}));
    }
}

// The title field takes the focus when the first key arrives in the price field, so the typed
// digits go into the title: the item is left unsaved with its line, and the items around it are
// saved as usual.
TEST_F(LatePages, KeysThatWentToAnotherFieldAreNeverSaved) {
    openShop(
        json::array{
            json::object{{"id", "f1"}, {"name", "前の商品"}, {"price", 5000}},
            json::object{{"id", "stolen"},
                         {"name", "タイトル欄のある商品"},
                         {"price", 4500},
                         {"editForm", "title-autofocus"}},
            json::object{{"id", "f2"}, {"name", "後の商品"}, {"price", 3600}},
        },
        {});
    const ToolRun run = this->run({}, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto shop = recorded(market().state());
    EXPECT_EQ(shop.at("f1").price, 4900);
    EXPECT_EQ(shop.at("f2").price, 3500);
    // Never saved: neither the price nor the title with the stray digits.
    EXPECT_EQ(shop.at("stolen").price, 4500);
    EXPECT_EQ(shop.at("stolen").saves, std::vector<std::string>{});
    const auto log = run.logMessages();
    const std::string line = "商品 stolen の価格欄に 4400 を入力できなかったため保存しませんでした";
    ASSERT_EQ(countLines(log, line), 1u) << run.err;
    EXPECT_EQ(countLines(run.outLines(), "商品 stolen の価格変更完了"), 0u) << run.out;
}

}  // namespace
}  // namespace zelkora::testing
