// A run's tab that another client closes ends the run at once with one line and exit status 1, as
// a browser that goes away does (fault_test), end to end against headless Chromium and the demo
// marketplace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "session/session.hpp"
#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kItems = 30;

std::vector<std::string> withoutStamps(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(std::regex_replace(l, stamp, ""));
    return out;
}

class LostBrowser : public ShopTest {
  protected:
    void SetUp() override {
        DemoOptions options;
        options.generate = kItems;
        ASSERT_NO_FATAL_FAILURE(openShop(options));
        ASSERT_EQ(tool_.start(workDir(), env()), std::nullopt);
        // Two edit pages are done and the third has begun.
        ASSERT_TRUE(tool_.waitForLine(editPage("g3"), 180s)) << tool_.out() << tool_.err();
    }
    std::string editPage(const std::string& id) const {
        return "Processing " + market().origin() + "/sell/edit/" + id;
    }

    WatchedTool tool_;
};

TEST_F(LostBrowser, RunsTabClosedByAnotherClientEndsItAtOnce) {
    // The run's tab is the one on an edit page. The target list may show it without its address
    // for a moment while the next page commits (seen under AddressSanitizer): look again.
    std::string tab;
    for (const auto deadline = Clock::now() + 10s; tab.empty() && Clock::now() < deadline;) {
        for (const auto& [id, url] : browser().targets())
            if (url.find("/sell/edit/") != std::string::npos) tab = id;
        if (tab.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(tab.empty()) << "the run's tab shows an edit page";
    // Another DevTools client closes it, as the seller's click on its close button would.
    auto other = session::Session::make(
        "", {.endpoint = "http://localhost:" + std::to_string(browser().port())});
    ASSERT_EQ(other->open(), std::nullopt);
    auto closed = other->executeBrowser("Target.closeTarget", {{"targetId", tab}});
    const auto lost = Clock::now();
    ASSERT_TRUE(closed.ok()) << closed.error().message();

    std::string seen;
    for (const auto& [id, url] : browser().targets()) seen += id + " " + url + "\n";
    const int status = tool_.waitExit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
    ASSERT_EQ(status, 1) << tool_.out() << tool_.err() << "closed " << tab << "\n" << seen;
    std::cout << "[ figures  ] exit " << took.count() << " ms after the tab was closed\n";
    EXPECT_LT(took, 10s) << "the items left would take a minute";

    // One line says what happened (in the session's words) and how far the run got: the items
    // whose price was changed. The item under way when the tab went was cut short; no item
    // began after it.
    const auto out = splitLines(tool_.out());
    const auto log = withoutStamps(splitLines(tool_.err()));
    ASSERT_FALSE(log.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log.back(), m,
                                 std::regex("ブラウザが使えなくなったため中断しました: the tab .+"
                                            "（値引き: 30 件中 ([0-9]+) 件を処理済み）")))
        << log.back();
    const std::size_t done = std::stoul(m[1]);
    std::size_t completed = 0, begun = 0;
    for (const auto& line : out) {
        if (line.ends_with(" の価格変更完了")) ++completed;
        if (line.starts_with("Processing ")) ++begun;
    }
    EXPECT_EQ(done, completed) << tool_.out();
    EXPECT_LE(begun, done + 1) << tool_.out();
    EXPECT_LE(done, 4u) << "the run was to end at once";
    for (const auto& line : log)
        EXPECT_EQ(line.find("context canceled"), std::string::npos) << line;
    EXPECT_EQ(std::count(out.begin(), out.end(), "出品中の商品一覧からログファイル作成開始"), 1)
        << "no second price log pass";

    // The first price log file is whole: every item, whole lines.
    const auto files = priceLogs(workDir());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0].string());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(splitLines(text).size(), kItems);
    EXPECT_EQ(::kill(browser().pid(), 0), 0) << "the browser runs on";
}

}  // namespace
}  // namespace zelkora::testing
