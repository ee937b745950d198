// The browser launch as a seller meets it: no browser, a browser that is slow to open its port,
// one that never opens it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/platform.hpp"
#include "support/e2e.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = ZELKORA_SOURCE_DIR "/tests/e2e/standin_browser.py";

// Kills the stand-in browser whose pid it wrote, when the test ends.
struct StandIn {
    std::string pidFile;
    pid_t pid() const {
        auto text = readFile(pidFile);
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }
    bool alive() const { return pid() > 0 && ::kill(pid(), 0) == 0; }
    ~StandIn() {
        if (pid() > 0) ::kill(pid(), SIGKILL);
    }
};

TEST(Launch, NothingAtTheBrowserPathIsFatal) {
    TempDir work, data;
    auto run = runTool(work.path(), {{"ZELKORA_CHROME", "/nonexistent/chrome"},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(freePort())},
                                     {"XDG_DATA_HOME", data.path()}},
                       30s);
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_FALSE(run.outLines().empty());
    EXPECT_EQ(run.outLines().front(), "App Version: 1.0.0");
    ASSERT_EQ(run.logMessages().size(), 1u) << run.err;
    EXPECT_EQ(run.logMessages()[0], "Failed to start Chrome: /nonexistent/chrome: No such file or directory");
}

TEST(Launch, BrowserThatOpensItsPortAfterThreeSeconds) {
    TempDir work, data;
    StandIn standIn{work.path() + "/pid"};
    const auto port = freePort();
    auto run = runTool(work.path(), {{"ZELKORA_CHROME", kStandIn},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                     {"XDG_DATA_HOME", data.path()},
                                     {"STANDIN_PIDFILE", standIn.pidFile},
                                     {"STANDIN_ARGS", work.path() + "/args"},
                                     {"STANDIN_DELAY", "3"}},
                       60s);
    auto log = run.logMessages();
    // The profile folder is made here for the first time: a machine whose /tmp holds this user's
    // old profile folder gets one word on how to keep its sign-in, first of all.
    const std::string profile = data.path() + "/zelkora-discount/chrome-profile";
    if (platform::isFolderOf(platform::kOldProfileFolder, ::geteuid())) {
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].rfind("Chrome のプロファイルは " + profile + " になりました（以前の "
                               "/tmp/chrome-debug は", 0), 0u) << log[0];
        log.erase(log.begin());
    }
    ASSERT_GE(log.size(), 2u) << run.err;
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome is ready to accept DevTools Protocol connections.");
    EXPECT_GE(run.elapsed, 2500ms);
    // The browser's command line: exactly four arguments, in order; the profile folder is the
    // seller's own data folder, made for the seller alone with its missing parents.
    EXPECT_EQ(readFile(work.path() + "/args"),
              "--remote-debugging-port=" + std::to_string(port) + "\n--user-data-dir=" + profile +
                  "\n--no-first-run\n--no-default-browser-check\n");
    for (const std::string& folder : {profile, data.path() + "/zelkora-discount"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // What answers is no browser: the first step list fails, fatally, and the started process is
    // left running.
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_EQ(log.size(), 3u) << run.err;
    EXPECT_EQ(log[2].rfind("Failed to run the step list: failed to modify wsURL: ", 0), 0u) << log[2];
    EXPECT_TRUE(standIn.alive());
}

TEST(Launch, BrowserThatNeverOpensItsPort) {
    TempDir work, data;
    makeProfileFolderIn(data.path());
    StandIn standIn{work.path() + "/pid"};
    const auto port = freePort();
    auto run = runTool(work.path(), {{"ZELKORA_CHROME", kStandIn},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                     {"XDG_DATA_HOME", data.path()},
                                     {"STANDIN_PIDFILE", standIn.pidFile},
                                     {"STANDIN_DELAY", "never"}},
                       60s);
    EXPECT_EQ(run.status, 1);
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 2u) << run.err;
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome didn't open port in time: dial tcp localhost:" + std::to_string(port) +
                          ": Connection refused");
    EXPECT_GE(run.elapsed, 10s);
    EXPECT_LT(run.elapsed, 20s);
    EXPECT_TRUE(standIn.alive());
}

// A browser that ends before its port opens (one already open with this profile took the
// arguments over, or there is no display) is told at once, with its exit status; it is not waited
// for.
TEST(Launch, BrowserThatEndsAtOnceIsToldAtOnceWithItsStatus) {
    TempDir work, data;
    makeProfileFolderIn(data.path());
    StandIn standIn{work.path() + "/pid"};
    const auto port = freePort();
    auto run = runTool(work.path(), {{"ZELKORA_CHROME", kStandIn},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                     {"XDG_DATA_HOME", data.path()},
                                     {"STANDIN_PIDFILE", standIn.pidFile},
                                     {"STANDIN_EXIT", "21"}},
                       60s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 2u) << run.err;
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome がデバッグポートを開く前に終了しました（終了ステータス 21）。"
                      "考えられる原因: このプロファイル（" +
                          data.path() +
                          "/zelkora-discount/chrome-profile）の Chrome がデバッグポートなしで"
                          "すでに開いている（閉じてからやり直してください）、または画面（ディス"
                          "プレイ）がない");
    std::cout << "[ figures  ] a browser that exits at once with status 21: the fatal line after "
              << run.elapsed.count() << " ms\n";
    EXPECT_LT(run.elapsed, 3s);
}

TEST(Launch, MalformedSettingIsAOneLineErrorWithStatusTwo) {
    TempDir work;
    auto run = runTool(work.path(), {{"ZELKORA_DEBUG_PORT", "http"}}, 10s);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    ASSERT_EQ(run.logMessages().size(), 1u);
    EXPECT_NE(run.logMessages()[0].find("ZELKORA_DEBUG_PORT"), std::string::npos);
}

}  // namespace
}  // namespace zelkora::testing
