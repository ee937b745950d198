// A run's tab that another client closes ends the run at once with one line and exit status 1, as
// a browser that goes away does (fault_test), end to end against headless Chromium and the demo
// marketplace.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "support/e2e.hpp"
#include "support/tool_run.hpp"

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

class LostBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        DemoOptions options;
        options.generate = kItems;
        auto demo = DemoMarket::launch(options);
        ASSERT_TRUE(demo.ok()) << demo.error().message();
        demo_.emplace(std::move(*demo));
        auto browser = Chromium::launch();
        ASSERT_TRUE(browser.ok()) << browser.error().message();
        browser_.emplace(std::move(*browser));
        ASSERT_EQ(
            tool_.start(work_.path(), {{"ZELKORA_ORIGIN", demo_->origin()},
                                       {"ZELKORA_SIGNIN_HOST", "localhost"},
                                       {"ZELKORA_DEBUG_PORT", std::to_string(browser_->port())},
                                       {"ZELKORA_CHROME", "/nonexistent"}}),
            std::nullopt);
        // Two edit pages are done and the third has begun.
        ASSERT_TRUE(tool_.waitForLine(editPage("g3"), 180s)) << tool_.out() << tool_.err();
    }
    std::string editPage(const std::string& id) const {
        return "Processing " + demo_->origin() + "/sell/edit/" + id;
    }

    // The run ended at once after `lost`, with the one line that says why and how far it got.
    void expectEndedAtOnce(Clock::time_point lost, const std::string& cause) {
        const int status = tool_.waitExit(10s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
        ASSERT_EQ(status, 1) << tool_.out() << tool_.err();
        std::cout << "[ figures  ] exit " << took.count() << " ms after the loss\n";
        EXPECT_LT(took, 3s) << "the items left would take minutes";

        const auto log = withoutStamps(splitLines(tool_.err()));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "ブラウザが使えなくなったため中断しました: " + cause +
                                  "（値引き: 30 件中 2 件を処理済み）")
            << log.back();
        // One line, not one per item left.
        for (const auto& line : log)
            EXPECT_EQ(line.find("context canceled"), std::string::npos) << line;
        const auto out = splitLines(tool_.out());
        EXPECT_EQ(std::count(out.begin(), out.end(), editPage("g4")), 0) << "no next item";
        EXPECT_EQ(std::count(out.begin(), out.end(), "出品中の商品一覧からログファイル作成開始"), 1)
            << "no second price log pass";

        // The first price log file is whole: every item, whole lines.
        const auto files = priceLogs(work_.path());
        ASSERT_EQ(files.size(), 1u);
        const std::string text = readFile(files[0].string());
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(splitLines(text).size(), kItems);
    }

    TempDir work_;
    std::optional<DemoMarket> demo_;
    std::optional<Chromium> browser_;
    WatchedTool tool_;
};

TEST_F(LostBrowser, RunsTabClosedByAnotherClientEndsItAtOnce) {
    std::string tab;
    for (const auto& [id, url] : browser_->targets())
        if (url.find("/sell/edit/") != std::string::npos) tab = id;
    ASSERT_FALSE(tab.empty()) << "the run's tab shows an edit page";
    auto closed = httpRequest("GET", browser_->port(), "/json/close/" + tab);
    ASSERT_TRUE(closed.ok()) << closed.error().message();
    const auto lost = Clock::now();
    ASSERT_EQ(closed->status, 200u) << closed->body;
    expectEndedAtOnce(lost, "the tab was closed");
    EXPECT_EQ(::kill(browser_->pid(), 0), 0) << "the browser runs on";
}

}  // namespace
}  // namespace zelkora::testing
