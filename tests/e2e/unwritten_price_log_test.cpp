// A first price log that cannot be written, end to end against headless Chromium and the demo
// shop: it is the run's only record of the prices before it, so without it neither a run nor a
// restore changes a price, and a preview still shows what it would do. (A read-only folder, a
// full disk and the second price log are in the fault tests, which mount a small file system.)
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kNothingChanged =
    "前の価格ログファイルを書き込めなかったため、%sを行いませんでした（元の価格の記録がないまま"
    "価格は変えません）。価格は何も変更していません: ";

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The line of a pass that did not run: "値引き前の…値引きを行いませんでした…: " for `pass`.
std::string nothingChanged(const std::string& pass) {
    std::string line = pass + kNothingChanged;
    line.replace(line.find("%s"), 2, pass);
    return line;
}

class UnwrittenPriceLog : public ShopTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            openShop(json::array{item("a", 5000), item("b", 4000), item("c", 3000)}));
    }
};

TEST_F(UnwrittenPriceLog, AFileInTheWayOfTheLogFolderChangesNoPrice) {
    std::ofstream(workDir() + "/ZelkoraLog") << "not a folder\n";
    const std::string before = workDir() + "/before.log";
    std::ofstream(before)
        << "2026/12/17 09:00:01 商品 a：商品名「商品 a」 現在価格（Before）=5100円\n";
    const std::string reason = "mkdir ZelkoraLog: Not a directory";

    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string pass;
    } cases[] = {{"a run", {}, "値引き"}, {"a restore", {"--restore", before}, "復元"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runTool(workDir(), env(), 120s, c.args);
        ASSERT_EQ(run.status, 1) << run.out << run.err;
        // The listings page was read; no edit page was even opened.
        EXPECT_EQ(run.outLines(),
                  (std::vector<std::string>{"App Version: 1.0.0",
                                            "出品中の商品一覧からログファイル作成開始"}))
            << run.out;
        const auto log = run.logMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), nothingChanged(c.pass) + reason) << run.err;
        EXPECT_EQ(countLines(log, "ログファイル"), 1u) << run.err;
        EXPECT_EQ(editPageRequests(), 0u);
        EXPECT_EQ(savesTaken(), 0u);
        EXPECT_TRUE(shopTabs().empty()) << "the end actions close the run's tab";
    }

    // A preview changes nothing anyway: it shows what it would do, and that it has no file.
    const ToolRun dry = runTool(workDir(), env(), 120s, {"--dry-run"});
    ASSERT_EQ(dry.status, 1) << dry.out << dry.err;
    const auto out = dry.outLines();
    EXPECT_EQ(countLines(out, "商品 a の価格は 5000 → 4900 になります（プレビュー: 変更しません）"),
              1u)
        << dry.out;
    const auto log = dry.logMessages();
    EXPECT_EQ(countLines(log,
                         "価格ログファイルを書き込めませんでした（プレビューは続けますが、"
                         "ファイルには残りません）: " +
                             reason),
              1u)
        << dry.err;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "プレビュー終了: 価格が変わる商品は 2 件です（何も変更していません）");
    EXPECT_EQ(savesTaken(), 0u);
    EXPECT_EQ(readFile(workDir() + "/ZelkoraLog"), "not a folder\n") << "the file in the way";
}

}  // namespace
}  // namespace zelkora::testing
