#include "app/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/stop.hpp"

#include "support/e2e.hpp"

namespace zelkora::app {
namespace {

constexpr const char* kMac = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kNoneFound =
    "no browser found at /usr/bin/google-chrome-stable, /usr/bin/google-chrome, "
    "/usr/bin/chromium, /usr/bin/chromium-browser, /snap/bin/chromium; set ZELKORA_CHROME to the "
    "browser's path";

TEST(BrowserProgram, ChoiceByPlatformSettingAndInstalledBrowsers) {
    const std::set<std::string> allFive = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                           "/usr/bin/chromium", "/usr/bin/chromium-browser",
                                           "/snap/bin/chromium"};
    const struct {
        const char* name;
        Platform platform;
        std::string chromeSetting;  // empty: ZELKORA_CHROME unset
        std::set<std::string> executables;
        std::string want;  // the program, or the error's text
    } cases[] = {
        {"linux, all installed: the stable Chrome", Platform::Linux, "", allFive,
         "/usr/bin/google-chrome-stable"},
        {"linux, Chrome without -stable", Platform::Linux, "",
         {"/usr/bin/google-chrome", "/usr/bin/chromium"}, "/usr/bin/google-chrome"},
        {"linux, Debian's Chromium before the snap", Platform::Linux, "",
         {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"},
         "/usr/bin/chromium"},
        {"linux, Ubuntu's Chromium", Platform::Linux, "", {"/usr/bin/chromium-browser"},
         "/usr/bin/chromium-browser"},
        {"linux, the snap alone", Platform::Linux, "", {"/snap/bin/chromium"}, "/snap/bin/chromium"},
        {"linux, a browser elsewhere is not searched for", Platform::Linux, "",
         {"/usr/local/bin/chromium", "/opt/google/chrome/chrome", "chromium"}, kNoneFound},
        {"linux, none installed", Platform::Linux, "", {}, kNoneFound},
        {"linux, the setting wins", Platform::Linux, "/opt/chrome", allFive, "/opt/chrome"},
        {"linux, the setting is used without a look", Platform::Linux, "/nonexistent", {},
         "/nonexistent"},
        {"macOS, Chrome's fixed path, looked for or not", Platform::macOS, "", {}, kMac},
        {"macOS, Linux paths are not tried", Platform::macOS, "", allFive, kMac},
        {"macOS, the setting wins", Platform::macOS, "/opt/chrome", {}, "/opt/chrome"},
    };
    for (const auto& c : cases) {
        config::Settings settings;
        settings.chromePath = c.chromeSetting;
        std::vector<std::string> asked;
        auto program = browserProgram(settings, c.platform, [&](const std::string& path) {
            asked.push_back(path);
            return c.executables.count(path) > 0;
        });
        EXPECT_EQ(program ? *program : program.error().message(), c.want) << c.name;
        for (const auto& path : asked) EXPECT_EQ(path.front(), '/') << c.name << ": " << path;
        if (!c.chromeSetting.empty() || c.platform == Platform::macOS) {
            EXPECT_TRUE(asked.empty()) << c.name;
        }
    }
}

TEST(BrowserProgram, ExecutableFileOnDisk) {
    testing::TempDir dir;
    const std::string d = dir.path();
    auto make = [](const std::string& path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
    };
    make(d + "/exec", 0755);
    make(d + "/plain", 0644);
    ::mkdir((d + "/dir").c_str(), 0755);
    ::symlink((d + "/exec").c_str(), (d + "/link").c_str());
    ::symlink((d + "/missing").c_str(), (d + "/dangling").c_str());
    const struct {
        std::string path;
        bool want;
    } cases[] = {
        {d + "/exec", true},      {d + "/link", true},     {d + "/plain", false},
        {d + "/dir", false},      {d + "/dangling", false}, {d + "/missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.want) << c.path;
}

// The started browser is asked to end with SIGTERM; SIGKILL comes only after the grace time.
TEST(BrowserProcess, StopSendsSigtermFirstAndKillsOnlyAfterTheGraceTime) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    testing::TempDir dir;
    const std::string record = dir.path() + "/signals";
    const struct {
        const char* name;
        std::string script;
        std::string recorded;
        bool killed;  // ended by SIGKILL after the grace time
    } cases[] = {
        {"ends on SIGTERM", "trap 'echo TERM >> " + record + "; exit 0' TERM; touch " + record +
                                ".ready; while :; do sleep 0.02; done",
         "TERM\n", false},
        {"ignores SIGTERM", "trap 'echo TERM >> " + record + "' TERM; touch " + record +
                                ".ready; while :; do sleep 0.02; done",
         "TERM\n", true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(record);
        std::filesystem::remove(record + ".ready");
        auto child = startBrowser("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(child.ok()) << c.name;
        for (int i = 0; i < 500 && !std::filesystem::exists(record + ".ready"); ++i)
            std::this_thread::sleep_for(10ms);
        const auto start = Clock::now();
        child->stop(400ms);
        const auto took = Clock::now() - start;
        EXPECT_EQ(testing::readFile(record), c.recorded) << c.name;
        EXPECT_EQ(took >= 400ms, c.killed) << c.name;
        EXPECT_LT(took, 2s) << c.name;
        // Reaped: no zombie is left behind.
        EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1) << c.name;
    }
}

// A stop signal that the tool was started with ignored stays ignored in the browser it starts;
// the others get their default action, and none stays blocked.
TEST(BrowserProcess, InheritsIgnoredStopSignalsAndNothingBlocked) {
    testing::TempDir dir;
    const std::string record = dir.path() + "/status";
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    const struct {
        const char* name;
        std::vector<int> ignored;
    } cases[] = {
        {"none ignored", {}},
        {"SIGINT ignored (the background of a script)", {SIGINT}},
        {"both ignored", {SIGINT, SIGTERM}},
    };
    for (const auto& c : cases) {
        struct sigaction old[2] {};
        for (int sig : c.ignored) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            ::sigaction(sig, &ign, &old[sig == SIGINT ? 0 : 1]);
        }
        // As the tool does: the stop signals it handles are blocked in every thread.
        const sigset_t stops = stopSignalSet();
        sigset_t before;
        ::pthread_sigmask(SIG_BLOCK, &stops, &before);
        // grep reads its own status: what sh passed on, as sh got it from the tool.
        auto child = startBrowser(
            "/bin/sh", {"-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status > " + record});
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        for (int sig : c.ignored) ::sigaction(sig, &old[sig == SIGINT ? 0 : 1], nullptr);
        ASSERT_TRUE(child.ok()) << c.name;
        ::waitpid(child->pid(), nullptr, 0);

        std::istringstream in(testing::readFile(record));
        std::map<std::string, unsigned long long> masks;
        for (std::string key, hex; in >> key >> hex;) masks[key] = std::stoull(hex, nullptr, 16);
        ASSERT_EQ(masks.size(), 2u) << c.name;
        EXPECT_EQ(masks["SigBlk:"], 0u) << c.name;
        for (int sig : {SIGINT, SIGTERM}) {
            const bool ignored =
                std::find(c.ignored.begin(), c.ignored.end(), sig) != c.ignored.end();
            EXPECT_EQ((masks["SigIgn:"] & bit(sig)) != 0, ignored) << c.name << " signal " << sig;
        }
        std::filesystem::remove(record);
    }
}

// A SIGCHLD that the tool was started with ignored would make the system reap the browser on its
// own: its end could not be waited for. It is set back to the default before the browser starts.
TEST(BrowserProcess, ItsEndCanBeWaitedForEvenWithSigchldInheritedIgnored) {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, &old);
    auto child = startBrowser("/bin/sh", {"-c", "exit 7"});
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    ASSERT_TRUE(child.ok());
    int status = 0;
    const pid_t waited = ::waitpid(child->pid(), &status, 0);
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(waited, child->pid());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace zelkora::app
