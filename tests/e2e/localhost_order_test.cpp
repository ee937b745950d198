// A machine on which "localhost" is ::1 first and 127.0.0.1 second, and a connect to ::1 gets no
// answer (as on Windows, which answers a loopback port where nothing listens only after about
// 2 s), while the browser listens on 127.0.0.1 alone: the tool runs in a mount namespace of its
// own whose hosts file lists ::1 first, beside a listener on [::1] whose queue is full. Needs root
// and unshare; skipped with a message without them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <iostream>
#include <optional>

#include "support/full_listener.hpp"
#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kStandIn = ZELKORA_SOURCE_DIR "/tests/e2e/standin_browser.py";
const std::string kUnshare = "/usr/bin/unshare";
// Runs $2 with the hosts file $1 in place of /etc/hosts, in the mount namespace of unshare -m.
const std::string kWithHosts = "mount --bind \"$1\" /etc/hosts && exec \"$2\"";

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LocalhostIPv6First : public ShopTest {
  protected:
    void SetUp() override {
        hostsFile_ = hostsDir_.path() + "/hosts";
        std::ofstream(hostsFile_) << "::1 localhost\n127.0.0.1 localhost\n";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace (unshare -m)";
        if (::access(kUnshare.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << kUnshare;
        const auto probe = runCommand(kUnshare, {"-m", "sh", "-c", kWithHosts, "sh", hostsFile_,
                                                 "/bin/true"},
                                      hostsDir_.path(), {}, 10s);
        if (probe.status != 0)
            GTEST_SKIP() << "unshare -m with a bind-mounted /etc/hosts does not work here: "
                         << probe.err;
    }

    // The tool, in the namespace whose "localhost" is ::1 first.
    ToolRun runWithIPv6First(const Env& env, std::chrono::milliseconds bound) const {
        return runCommand(kUnshare, {"-m", "sh", "-c", kWithHosts, "sh", hostsFile_, toolPath()},
                          workDir(), env, bound);
    }

  private:
    TempDir hostsDir_;
    std::string hostsFile_;
};

TEST_F(LocalhostIPv6First, TheRunningBrowserIsFoundAndTheRunWorks) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("v1", 5000), item("v2", 3050)}));
    FullListener silent("::1", browser().port());
    if (!silent.ready()) GTEST_SKIP() << "no IPv6 loopback ([::1]) to listen on here";

    const ToolRun run = runWithIPv6First(env(), 120s);
    std::cout << "[ figures  ] the run took " << run.elapsed.count() << " ms\n";
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto log = run.logMessages();
    // The probe found the browser: none was started (ZELKORA_CHROME names no program).
    EXPECT_FALSE(hasLine(log, "Chrome process started...")) << run.err;
    const auto items = recorded(market().state());
    EXPECT_EQ(items.at("v1").price, 4900) << run.out << run.err;
    EXPECT_EQ(items.at("v2").price, 3000) << run.out << run.err;
    EXPECT_EQ(priceLogs(workDir()).size(), 2u);
}

// No browser runs: the one that the tool starts opens its port on 127.0.0.1 a moment later, and
// the port wait finds it there although every attempt's connect to ::1 gets no answer.
TEST_F(LocalhostIPv6First, TheStartedBrowsersPortIsFound) {
    std::optional<FullListener> silent;
    std::uint16_t port = 0;
    for (int i = 0; i < 10 && !port; ++i) {
        silent.emplace("::1", freePort());
        if (silent->ready()) port = silent->port();
    }
    if (!port) GTEST_SKIP() << "no IPv6 loopback ([::1]) to listen on here";

    const std::string pidFile = workDir() + "/standin.pid";
    struct KillStandIn {
        std::string pidFile;
        ~KillStandIn() {
            const auto text = readFile(pidFile);
            if (!text.empty()) ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
        }
    } killStandIn{pidFile};
    const ToolRun run = runWithIPv6First({{"ZELKORA_CHROME", kStandIn},
                                          {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                          {"STANDIN_PIDFILE", pidFile},
                                          {"STANDIN_DELAY", "1"}},
                                         60s);
    std::cout << "[ figures  ] the run took " << run.elapsed.count() << " ms\n";
    // What answers is no browser: the run ends at the version lookup, after the port was found.
    EXPECT_EQ(run.status, 1) << run.err;
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 3u) << run.err;
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome is ready to accept DevTools Protocol connections.");
    EXPECT_EQ(log[2].rfind("Failed to run the step list: failed to modify wsURL: ", 0), 0u) << log[2];
}

}  // namespace
}  // namespace zelkora::testing
