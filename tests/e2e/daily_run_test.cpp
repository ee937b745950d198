// Unattended daily runs, end to end against headless Chromium and the demo marketplace: one run
// per browser at a time, the browser that a run started asked to end with SIGTERM, stop signals
// that the run was started with ignored or that come during its end actions, and the checks of the
// profile folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kRecordingBrowser = ZELKORA_SOURCE_DIR "/tests/e2e/recording_browser.sh";

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

// The saved values per item.
std::map<std::string, std::vector<std::string>> saves(const json::value& state) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& v : state.at("items").as_array()) {
        auto& s = out[std::string(v.at("id").as_string())];
        for (const auto& save : v.at("saves").as_array())
            s.emplace_back(save.at("value").as_string());
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DailyRun : public ShopTest {
  protected:
    // The browser is started when the test first asks for it.
    void openShop(const json::array& items, bool /*withBrowser*/) { ShopTest::openShop(items); }
    Env env(std::uint16_t port, const std::string& chrome = "/nonexistent") const {
        return {{"ZELKORA_ORIGIN", market().origin()},
                {"ZELKORA_SIGNIN_HOST", "localhost"},
                {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                {"ZELKORA_CHROME", chrome}};
    }
    std::string processing(const std::string& id) const {
        return "Processing " + market().origin() + "/sell/edit/" + id;
    }
};

// ---- One run per browser at a time ---------------------------------------------------------

TEST_F(DailyRun, SecondRunWhileTheFirstDiscountsEndsAtOnceAndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(openShop(
        json::array{item("r1", 5000), item("r2", 5000), item("r3", 5000), item("r4", 5000)}, true));
    TempDir work;  // both runs in one folder, as a timer's run and a hand-started one would be
    WatchedTool first;
    ASSERT_EQ(first.start(work.path(), env(browser().port())), std::nullopt);
    ASSERT_TRUE(first.waitForLine(processing("r2"), 120s)) << first.out() << first.err();
    // The tabs by ID: the first run's tab moves on to its next edit page meanwhile.
    auto tabIDs = [this] {
        std::vector<std::string> ids;
        for (const auto& [id, url] : browser().targets()) ids.push_back(id);
        return ids;
    };
    const auto tabsBefore = tabIDs();
    const auto filesBefore = priceLogs(work.path());
    ASSERT_EQ(filesBefore.size(), 1u);

    const auto second = runTool(work.path(), env(browser().port()), 10s);
    std::cout << "[ figures  ] second run ended after " << second.elapsed.count() << " ms\n";
    EXPECT_EQ(second.status, 75) << second.out << second.err;
    // At once, not after the first run: that one has items left for several seconds more. (The
    // figure above is the measure; the bound only catches a run that waited.)
    EXPECT_LT(second.elapsed, 5s);
    EXPECT_EQ(second.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    const auto log = second.logMessages();
    ASSERT_EQ(log.size(), 1u) << second.err;
    // The first run's process ID, as the first run wrote it into the lock file.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        log[0], m,
        std::regex("localhost:" + std::to_string(browser().port()) +
                   " のブラウザで別の実行が進行中です（PID ([0-9]+)）。終わってから、もう一度"
                   "実行してください")))
        << log[0];
    EXPECT_NE(readFile("/proc/" + m[1].str() + "/cmdline").find("zelkora-discount"),
              std::string::npos);
    // No tab, no price log file.
    EXPECT_EQ(tabIDs(), tabsBefore);
    EXPECT_EQ(priceLogs(work.path()), filesBefore);

    // The first run goes on undisturbed and saves each item once.
    ASSERT_EQ(first.waitExit(120s), 0) << first.out() << first.err();
    for (const auto& [id, s] : saves(market().state()))
        EXPECT_EQ(s, std::vector<std::string>{"4900"}) << id;
    EXPECT_EQ(priceLogs(work.path()).size(), 2u);
    // Once it has ended, the next run may go.
    Env preview = env(browser().port());
    preview.emplace_back("ZELKORA_DRY_RUN", "1");  // quick: no pauses, no saves
    EXPECT_EQ(runTool(work.path(), preview, 120s).status, 0);
}

// ---- The browser that the run started ------------------------------------------------------

// The run is started as the background of a script starts it, with SIGINT ignored: SIGINT does not
// stop it, the browser it starts keeps SIGINT ignored, and at the end that browser is asked to end
// with SIGTERM and given time to do so. Its profile folder, absent, is made for the seller alone.
TEST_F(DailyRun, StartedBrowserGetsSigtermAndIgnoredSignalsStayIgnored) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("b1", 5000), item("b2", 5000)}, false));
    TempDir work, record, home;
    const std::string profile = home.path() + "/.config/zelkora-discount/chrome";
    Env e = env(freePort(), kRecordingBrowser);
    e.emplace_back("ZELKORA_CHROME_PROFILE", profile);
    e.emplace_back("RECORD_DIR", record.path());
    SpawnOptions options;
    options.env = e;
    options.stdoutPath = record.path() + "/stdout";
    options.stderrPath = record.path() + "/stderr";
    options.workingDir = work.path();
    ChildProcess tool;
    ASSERT_EQ(tool.start("/bin/sh", {"-c", "trap '' INT; exec \"$0\"", toolPath()}, options),
              std::nullopt);
    auto out = [&] { return readFile(record.path() + "/stdout"); };
    for (const auto deadline = Clock::now() + 120s;
         out().find(processing("b1")) == std::string::npos && Clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(out().find(processing("b1")), std::string::npos)
        << readFile(record.path() + "/stderr");
    ::kill(tool.pid(), SIGINT);  // ignored: the run goes on

    const int status = tool.waitExit(120s);
    const std::string err = readFile(record.path() + "/stderr");
    ASSERT_EQ(status, 0) << out() << err;
    EXPECT_EQ(err.find("中断"), std::string::npos) << err;
    EXPECT_EQ(saves(market().state()).at("b2"), std::vector<std::string>{"4900"});

    // Started with SIGINT ignored and SIGTERM not, nothing blocked.
    std::istringstream started(readFile(record.path() + "/started"));
    std::map<std::string, unsigned long long> masks;
    for (std::string key, hex; started >> key >> hex;) masks[key] = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(masks["SigBlk:"], 0u);
    EXPECT_NE(masks["SigIgn:"] & (1ull << (SIGINT - 1)), 0u);
    EXPECT_EQ(masks["SigIgn:"] & (1ull << (SIGTERM - 1)), 0u);
    // SIGTERM came, once, and Chromium ended within the time it was given.
    const auto signals = splitLines(readFile(record.path() + "/signals"));
    ASSERT_EQ(signals.size(), 2u) << readFile(record.path() + "/signals");
    EXPECT_EQ(signals[0], "TERM");
    ASSERT_EQ(signals[1].rfind("exit_ms ", 0), 0u);
    const long exitMs = std::stol(signals[1].substr(8));
    std::cout << "[ figures  ] Chromium ended " << exitMs << " ms after SIGTERM\n";
    EXPECT_LT(exitMs, 5000);
    const auto left = processesLeftWith(profile);
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes left";
    // The absent profile folder was made for the seller alone, and Chromium used it.
    EXPECT_EQ(modeOf(profile), 0700u);
    EXPECT_TRUE(fs::exists(profile + "/Default")) << "the profile holds the browser's data";
}

// A browser that hangs on SIGTERM holds the run in its end actions for the 5 s grace. A stop signal
// that comes then, after the passes have all ended, does not change the run's status; a second
// one ends the tool at once, but the browser gets its SIGKILL first.
TEST_F(DailyRun, SignalsDuringTheEndActionsKeepTheStatusAndStillKillTheBrowser) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("e1", 5000)}, false));
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two signals" : "one signal");
        TempDir work, record, home;
        const std::string profile = home.path() + "/chrome";
        Env e = env(freePort(), kRecordingBrowser);
        e.emplace_back("ZELKORA_CHROME_PROFILE", profile);
        e.emplace_back("RECORD_DIR", record.path());
        e.emplace_back("RECORD_HANG", "1");
        WatchedTool tool;
        ASSERT_EQ(tool.start(work.path(), e), std::nullopt);
        // The browser's SIGTERM: the run is in its last end action.
        ASSERT_TRUE(
            tool.waitUntil([&] { return readFile(record.path() + "/signals") == "TERM\n"; }, 120s))
            << tool.out() << tool.err();
        tool.signal(SIGTERM);
        if (twice) {
            std::this_thread::sleep_for(100ms);
            tool.signal(SIGINT);
        }
        const auto signalled = Clock::now();
        EXPECT_EQ(tool.waitExit(30s), 0) << tool.out() << tool.err();
        std::cout << "[ figures  ] the tool ended "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled)
                         .count()
                  << " ms after the signal\n";
        EXPECT_EQ(tool.err().find("中断"), std::string::npos) << tool.err();
        const std::vector<std::string> want =
            twice ? std::vector<std::string>{"4900", "4800"} : std::vector<std::string>{"4900"};
        EXPECT_EQ(saves(market().state()).at("e1"), want);
        // The browser the run started was killed: it is gone, or a zombie nobody reaped yet.
        const std::string pid = splitLines(readFile(record.path() + "/pid")).at(0);
        auto ended = [&] {
            const std::string stat = readFile("/proc/" + pid + "/stat");
            const auto close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
        };
        for (const auto deadline = Clock::now() + 3s; !ended() && Clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ended()) << "the browser " << pid << " still runs";
        EXPECT_EQ(readFile(record.path() + "/signals"), "TERM\n") << "one SIGTERM, then SIGKILL";
        // Chromium, the stand-in's own child, is left by the SIGKILL: the test ends it.
        for (pid_t left : processesWith(profile)) ::kill(left, SIGKILL);
        processesLeftWith(profile);
    }
}

// ---- The profile folder --------------------------------------------------------------------

TEST_F(DailyRun, ProfileFolderThatOthersCouldReachIsRefusedBeforeAnyBrowserStarts) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("p1", 5000)}, false));
    TempDir dir;
    const std::string d = dir.path();
    ::mkdir((d + "/target").c_str(), 0700);
    ::symlink((d + "/target").c_str(), (d + "/link").c_str());
    ::mkdir((d + "/shared").c_str(), 0700);
    ::chmod((d + "/shared").c_str(), 0775);
    ::mkdir((d + "/theirs").c_str(), 0700);
    const bool root = ::geteuid() == 0;
    if (root) ::chown((d + "/theirs").c_str(), 65534, 65534);
    // The default folder, in the seller's data folder, is held to the same.
    const std::string byDefault = d + "/data/zelkora-discount/chrome-profile";
    fs::create_directories(byDefault);
    ::chmod(byDefault.c_str(), 0770);
    const std::string todo = "ZELKORA_CHROME_PROFILE で自分だけのフォルダを指定してください";
    const struct {
        std::string folder;
        std::string line;
        std::string dataHome = {};  // XDG_DATA_HOME rather than ZELKORA_CHROME_PROFILE
    } cases[] = {
        {d + "/link", "Chrome のプロファイルフォルダを使えません: " + d +
                          "/link はシンボリックリンクです。それを取り除くか、" + todo},
        {d + "/shared", "Chrome のプロファイルフォルダを使えません: " + d +
                            "/shared はグループか他のユーザーが書き込めます（モード 0775）。chmod "
                            "700 " +
                            d + "/shared で自分だけのフォルダにするか、" + todo},
        {d + "/theirs",
         "Chrome のプロファイルフォルダを使えません: " + d +
             "/theirs は別のユーザー（UID 65534）のフォルダです。それを取り除くか、" + todo},
        {byDefault,
         "Chrome のプロファイルフォルダを使えません: " + byDefault +
             " はグループか他のユーザーが書き込めます（モード 0770）。chmod 700 " + byDefault +
             " で自分だけのフォルダにするか、" + todo,
         d + "/data"},
    };
    for (const auto& c : cases) {
        if (c.folder == d + "/theirs" && !root) continue;  // only root can give a folder away
        SCOPED_TRACE(c.folder);
        TempDir work, record;
        Env e = env(freePort(), kRecordingBrowser);
        if (c.dataHome.empty())
            e.emplace_back("ZELKORA_CHROME_PROFILE", c.folder);
        else
            e.emplace_back("XDG_DATA_HOME", c.dataHome);
        e.emplace_back("RECORD_DIR", record.path());
        const auto run = runTool(work.path(), e, 30s);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
        EXPECT_EQ(run.logMessages(), std::vector<std::string>{c.line}) << run.err;
        EXPECT_FALSE(fs::exists(record.path() + "/started")) << "a browser was started";
        EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));
    }
    // Nothing was made through the link, and nothing was changed.
    EXPECT_TRUE(fs::is_empty(d + "/target"));
    EXPECT_EQ(modeOf(d + "/shared"), 0775u);
}

}  // namespace
}  // namespace zelkora::testing
