// A run that knows when to stop, end to end against headless Chromium and a demo shop that stops
// cooperating in the middle of the run: the seller signed out, edit pages that changed, a shop
// that turns the run away; and an empty shop, which has nothing to wait for.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

const std::string kFirstPassStart = "出品中の商品一覧からログファイル作成開始";
const std::string kGaveUp = "値引きを中止しました: ";
const std::string kMayHaveChanged =
    "ショップのページが変わったか、ショップに処理を断られている可能性があります。"
    "これ以上は何も変更していません";

using ShopStops = ShopTest;

TEST_F(ShopStops, SellerSignedOutAfterTheSecondSaveEndsTheRunAtTheNextEditPage) {
    DemoOptions options;
    options.generate = 12;
    options.extraArgs = {"--sign-out-after-saves", "2"};
    openShop(options);

    WatchedTool tool;
    ASSERT_EQ(tool.start(workDir(), env()), std::nullopt);
    ASSERT_TRUE(tool.waitForLine("商品 g2 の価格変更完了", 120s)) << tool.out() << tool.err();
    const auto signedOut = Clock::now();
    const int status = tool.waitExit(30s);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signedOut);
    ASSERT_EQ(status, 1) << tool.out() << tool.err();
    std::cout << "[ figures  ] exit " << took.count() << " ms after the second save\n";
    // The pause after the save and one redirected edit page; not 30 s for a price field.
    EXPECT_LT(took, 10s);

    EXPECT_EQ(savesTaken(), 2u);
    EXPECT_LE(editPageRequests(), 3u) << "at most one edit page after the sign-out";
    const auto out = splitLines(tool.out());
    EXPECT_EQ(countLines(out, "Processing "), 3u) << tool.out();
    EXPECT_EQ(std::count(out.begin(), out.end(), kFirstPassStart), 1) << "no second price log";
    const auto log = splitLines(tool.err());
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(log[log.size() - 2].ends_with(
        "実行中にログアウトされたため中断しました（値引き: 12 件中 2 件を処理済み）。"
        "未ログインのためログインしてください"))
        << tool.err();
    EXPECT_TRUE(log.back().ends_with(" --sign-in で開くタブでできます。ログインしてから、もう一度 "
                                     "zelkora-discount を実行してください"))
        << tool.err();
    EXPECT_EQ(countLines(log, "エラー"), 0u) << "no item's error line: " << tool.err();
    EXPECT_EQ(priceLogs(workDir()).size(), 1u);
    EXPECT_TRUE(shopTabs().empty()) << "the run's tab is closed";
}

TEST_F(ShopStops, EditPagesThatAllChangedStopThePassAfterThreeItems) {
    DemoOptions options;
    options.generate = 5;
    options.extraArgs = {"--price-field", "selling_price"};
    openShop(options);

    const ToolRun run = this->run({}, 180s);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    std::cout << "[ figures  ] run took " << run.elapsed.count() << " ms\n";
    EXPECT_EQ(editPageRequests(), 3u);
    EXPECT_EQ(savesTaken(), 0u);
    const auto log = run.logMessages();
    // Each failed item keeps its own line; one line then says why the pass stopped.
    EXPECT_EQ(countLines(log, "の処理中にエラー発生: "), 3u) << run.err;
    ASSERT_EQ(countLines(log, kGaveUp), 1u) << run.err;
    const std::string line = *std::find_if(
        log.begin(), log.end(), [](const std::string& l) { return l.starts_with(kGaveUp); });
    EXPECT_NE(line.find("3 件続けて編集ページを処理できませんでした（最後は商品 g3 の"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("waiting for \"input[name=\\\"price\\\"]\" timed out"), std::string::npos)
        << line;
    EXPECT_NE(line.find("残りの 2 件には手を付けていません"), std::string::npos) << line;
    EXPECT_NE(line.find(kMayHaveChanged), std::string::npos) << line;
    // The second price log still records what the listings page shows.
    EXPECT_EQ(priceLogs(workDir()).size(), 2u);
    EXPECT_TRUE(shopTabs().empty()) << "the run's tab is closed";
}

// A shop that answers "429 Too Many Requests" once it has served a number of edit pages: its
// pages fail at once, and the setting decides how many in a row stop the pass.
TEST_F(ShopStops, AShopThatTurnsTheRunAwayStopsThePassUnlessTheSettingSaysNever) {
    const struct {
        const char* setting;  // ZELKORA_MAX_FAILURES_IN_A_ROW; none when null
        int items;
        int busyAfter;
        int status;
        std::size_t requests;
        std::size_t errorLines;
    } cases[] = {
        {nullptr, 8, 3, 1, 6, 3},  // three saved, three turned away, two left untouched
        {"0", 6, 1, 0, 6, 5},      // never stops: every item gets its page, as before
        {"1", 4, 2, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        DemoOptions options;
        options.generate = c.items;
        options.extraArgs = {"--busy-after-edit-pages", std::to_string(c.busyAfter)};
        openShop(options);
        Env extra;
        if (c.setting) extra.emplace_back("ZELKORA_MAX_FAILURES_IN_A_ROW", c.setting);
        const ToolRun run = this->run(extra, 120s);
        ASSERT_EQ(run.status, c.status) << run.out << run.err;
        std::cout << "[ figures  ] run took " << run.elapsed.count() << " ms\n";
        EXPECT_EQ(savesTaken(), static_cast<std::size_t>(c.busyAfter));
        EXPECT_EQ(editPageRequests(), c.requests);
        const auto log = run.logMessages();
        EXPECT_EQ(countLines(log, "HTTP 429 Too Many Requests"), c.errorLines + (c.status ? 1 : 0))
            << run.err;
        EXPECT_EQ(countLines(log, kGaveUp), c.status ? 1u : 0u) << run.err;
        EXPECT_EQ(priceLogs(workDir()).size(), 2u * (&c - cases + 1)) << "two per run";
    }
}

TEST_F(ShopStops, AnEmptyShopEndsAtOnce) {
    DemoOptions options;
    options.generate = 0;
    openShop(options);
    const ToolRun run = this->run({}, 60s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::cout << "[ figures  ] run took " << run.elapsed.count() << " ms\n";
    EXPECT_LT(run.elapsed, 15s) << "not the 30 s bound of the wait for a first link";
    EXPECT_EQ(priceLogs(workDir()).size(), 2u);
    EXPECT_EQ(countLines(run.outLines(), "Processing "), 0u);
    // The listings page was read as the seller's: an empty list, not a list that never showed.
    EXPECT_EQ(countLines(run.logMessages(), "Page title: 出品した商品"), 1u) << run.err;
}

}  // namespace
}  // namespace zelkora::testing
