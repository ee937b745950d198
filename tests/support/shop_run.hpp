// One shop for an end-to-end test of the tool: the demo market started with the options that the
// test gives, headless Chromium shared by the tests of the program, and runs of the tool against
// both, with the lines it wrote and the shop's state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/session.hpp"
#include "support/e2e.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// What the shop recorded per item, from its state: the price, the saved values and the first input
// event of each visit that had one.
struct Recorded {
    std::int64_t price = 0;
    std::vector<std::string> saves;
    std::size_t inputs = 0;
};
std::map<std::string, Recorded> recorded(const boost::json::value& state);

class ShopTest : public ::testing::Test {
  protected:
    // The browser goes with the last test of the suite.
    static void TearDownTestSuite();

    // Starts the demo shop (a fresh one: a shop already open is stopped first); a fatal test
    // failure when it does not start. The browser starts when first asked for.
    void openShop(const DemoOptions& options);
    // A shop holding `items`, in the demo's data file format, started with the demo's `args`.
    void openShop(const boost::json::array& items, const std::vector<std::string>& args = {});
    // Writes `items` over the data file that openShop(items) wrote; the shop reads them at its
    // next reset.
    void writeItems(const boost::json::array& items) const;

    // The settings that point the tool at the shop and the shared browser, with `extra` after.
    Env env(const Env& extra = {}) const;
    // Runs the tool in workDir() for at most `bound`.
    ToolRun run(const Env& extra = {},
                std::chrono::milliseconds bound = std::chrono::seconds(120)) const;

    // The shared browser, started on first use (a test failure and an exception when it cannot).
    static Chromium& browser();
    // Kills the shared browser at once (its whole process group), as a crash would end it; the
    // next test that asks for a browser gets a new one.
    static void killBrowser();
    // A session for a new window of the shared browser, 10 s per command and 20 s per navigation;
    // not yet open.
    static std::shared_ptr<session::Session> newWindow();
    const DemoMarket& market() const { return *shop_; }
    const std::string& workDir() const { return work_.path(); }

    // From the shop's state: how many edit pages it was asked for, and how many saves it took.
    std::size_t editPageRequests() const;
    std::size_t savesTaken() const;
    // The browser's tabs that show a page of the shop or its sign-in page, once none does or
    // after 5 s.
    std::vector<std::string> shopTabs() const;

  private:
    TempDir work_;
    TempDir data_;
    std::optional<DemoMarket> shop_;
};

}  // namespace zelkora::testing
