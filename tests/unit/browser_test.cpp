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

// The started browser's end, as the port wait looks at it: none while it runs; its status or the
// signal once it has ended, after which it is reaped and its ID is no longer reached.
TEST(BrowserProcess, EndIsToldWithoutWaitingAndOnlyOnce) {
    const struct {
        const char* script;
        BrowserEnd want;
    } cases[] = {
        {"exit 21", {false, 21}},
        {"exit 0", {false, 0}},
        {"kill -9 $$", {true, SIGKILL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = startBrowser("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(child.ok());
        std::optional<BrowserEnd> end;
        for (int i = 0; i < 500 && !end; ++i) {
            end = child->ended();
            if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->bySignal, c.want.bySignal);
        EXPECT_EQ(end->code, c.want.code);
        EXPECT_EQ(child->pid(), 0) << "reaped and forgotten";
        EXPECT_FALSE(child->ended().has_value());
        child->stop(std::chrono::milliseconds(10));  // nothing left to stop
    }
    auto running = startBrowser("/bin/sleep", {"30"});
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->ended().has_value());
    running->stop(std::chrono::seconds(2));
}

// A browser that has ended is not waited for: the port wait gives up at its first failed attempt,
// long before its deadline, with the browser's end.
TEST(PortWait, EndsAtOnceWhenTheWatchedBrowserHasEnded) {
    const std::string address = "127.0.0.1:" + std::to_string(testing::freePort());
    int looks = 0;
    const auto start = std::chrono::steady_clock::now();
    auto wait = waitForPort(address, std::chrono::seconds(10), [&]() -> std::optional<BrowserEnd> {
        if (++looks < 3) return std::nullopt;
        return BrowserEnd{false, 21};
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(wait.error.has_value());
    ASSERT_TRUE(wait.end.has_value());
    EXPECT_EQ(wait.end->code, 21);
    EXPECT_EQ(looks, 3);
    EXPECT_LT(took, std::chrono::seconds(2));
    // Without a watcher the wait is as it was: one attempt with no time, and its error.
    EXPECT_TRUE(waitForPort(address, std::chrono::milliseconds(0)).has_value());
}

TEST(PortWait, EndedBrowserLineNamesItsStatusAndTheLikelyCauses) {
    config::Settings settings;
    settings.chromeProfile = "/home/s/.local/share/zelkora-discount/chrome-profile";
    const std::string causes =
        "）。考えられる原因: このプロファイル（/home/s/.local/share/zelkora-discount/"
        "chrome-profile）の Chrome がデバッグポートなしですでに開いている（閉じてからやり直して"
        "ください）、または画面（ディスプレイ）がない";
    const std::string start = "Chrome がデバッグポートを開く前に終了しました（";
    const struct {
        BrowserEnd end;
        Platform platform;
        std::string status;
    } cases[] = {
        {{false, 21}, Platform::Linux, "終了ステータス 21"},
        {{false, 0}, Platform::macOS, "終了ステータス 0"},
        {{true, 9}, Platform::Linux, "シグナル 9 で終了"},
        {{false, -1}, Platform::Linux, "終了ステータスは不明"},
        {{false, 21}, Platform::Windows, "終了コード 21"},
        {{false, 0xC0000135}, Platform::Windows, "終了コード 0xC0000135"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(endedBeforePortMessage(c.end, settings, c.platform), start + c.status + causes);
    }
}

// The word about the old shared profile folder: only for the default folder, only before it is
// made, and only when the old one is this user's own folder.
TEST(ProfileFolder, OldSharedFolderIsMentionedOnlyBeforeTheFirstStartWithTheNewOne) {
    testing::TempDir dir;
    const std::string d = dir.path();
    const std::string old = d + "/chrome-debug", fresh = d + "/data/zelkora-discount/chrome-profile";
    ::mkdir(old.c_str(), 0700);
    ::symlink(old.c_str(), (d + "/link").c_str());
    ::mkdir((d + "/made").c_str(), 0700);
    config::Settings settings;
    settings.chromeProfile = fresh;
    const auto said = oldProfileMessage(settings, fresh, old);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "Chrome のプロファイルは " + fresh + " になりました（以前の " + old +
                         " は誰でも書き込める場所にあり、再起動で消えることがあります）。" + old +
                         " でのログインを引き継ぐには Chrome を閉じてから cp -a '" + old +
                         "/.' '" + fresh +
                         "/' を実行するか、zelkora-discount --sign-in でログインし直してください");
    EXPECT_FALSE(oldProfileMessage(settings, fresh, d + "/absent"));
    EXPECT_FALSE(oldProfileMessage(settings, fresh, d + "/link")) << "a link is not the seller's";
    EXPECT_FALSE(oldProfileMessage(settings, d + "/other", old)) << "ZELKORA_CHROME_PROFILE set";
    settings.chromeProfile = d + "/made";
    EXPECT_FALSE(oldProfileMessage(settings, d + "/made", old)) << "the new folder is there";
    // A quote in a folder's name stays one word for the shell.
    settings.chromeProfile = d + "/it's";
    EXPECT_NE(oldProfileMessage(settings, d + "/it's", old)->find("'" + d + "/it'\\''s/'"),
              std::string::npos);
}


}  // namespace
}  // namespace zelkora::app
