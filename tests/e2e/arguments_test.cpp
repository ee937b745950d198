// The command line, end to end: help, the version and wrong arguments start nothing (no lock, no
// contact with the browser's port, no price log); --dry-run and -n make a preview.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "app/run_lock.hpp"
#include "support/e2e.hpp"
#include "support/shop_run.hpp"
#include "support/tool_run.hpp"
#include "support/watched_port.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

class Arguments : public ShopTest {};

std::string lockFileOf(std::uint16_t port) {
    return app::lockFolder(app::homeFolder(::geteuid()).value()) + "/zelkora-discount-localhost-" +
           std::to_string(port) + ".lock";
}

TEST_F(Arguments, HelpVersionAndWrongArgumentsStartNothing) {
    const std::string see = " (see zelkora-discount --help)\n";
    // Files for --restore that are not price logs the tool could have written.
    TempDir data;
    const std::string at = "2026/12/17 09:00:01 ";
    const std::string dir = data.path() + "/ZelkoraLog";
    fs::create_directory(dir);
    const std::string twice = data.path() + "/twice.log", bad = data.path() + "/bad.log";
    std::ofstream(twice) << at << "商品 a：商品名「x」 現在価格（Before）=5000円\n"
                         << at << "商品 a：商品名「x」 現在価格（Before）=4900円\n";
    std::ofstream(bad) << at << "商品 a：商品名「x」 現在価格（Before）=5000円\n"
                       << at << "hello\n";
    const std::string restore = "zelkora-discount: --restore: ";
    const struct {
        std::vector<std::string> args;
        Env env;
        int status;
        std::string out;  // expected at the start of standard output
        std::string err;  // standard error, exactly
    } cases[] = {
        {{"--help"}, {}, 0, "usage: zelkora-discount [--dry-run] [--restore FILE]\n", ""},
        {{"-h"}, {}, 0, "usage: zelkora-discount [--dry-run] [--restore FILE]\n", ""},
        {{"--version"}, {}, 0, "App Version: 1.0.0\n", ""},
        // Settings are not even read.
        {{"--version"}, {{"ZELKORA_MIN_PRICE", "3,000"}}, 0, "App Version: 1.0.0\n", ""},
        {{"--bogus"}, {}, 2, "", "zelkora-discount: unknown option \"--bogus\"" + see},
        {{"-n", "-x"}, {}, 2, "", "zelkora-discount: unknown option \"-x\"" + see},
        {{"now"}, {}, 2, "", "zelkora-discount: unexpected argument \"now\"" + see},
        {{"--dry-run=1"}, {}, 2, "", "zelkora-discount: unknown option \"--dry-run=1\"" + see},
        {{"--restore"}, {}, 2, "", "zelkora-discount: --restore needs a price log file" + see},
        {{"--sign-in", "-n"},
         {},
         2,
         "",
         "zelkora-discount: --sign-in cannot be given with --dry-run" + see},
        // A file that is not a price log the tool wrote: read before anything starts.
        {{"--restore", dir}, {}, 2, "", restore + dir + ": not a regular file\n"},
        {{"--restore", twice, "-n"},
         {},
         2,
         "",
         restore + twice + ", line 2: item \"a\" has the price 4900 here and 5000 on line 1\n"},
        {{"--restore", bad},
         {},
         2,
         "",
         restore + bad +
             ", line 2 is not a line that zelkora-discount writes into a price log file: \"" + at +
             "hello\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        WatchedPort browserPort;
        TempDir work;
        Env env = {{"ZELKORA_DEBUG_PORT", std::to_string(browserPort.port())},
                   {"ZELKORA_CHROME", "/nonexistent"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Lock files stay behind, one per port: an earlier run's on this port is no trace of ours.
        const auto lock = lockFileOf(browserPort.port());
        fs::remove(lock);
        const auto run = runTool(work.path(), env, 10s, c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(browserPort.contacted()) << "the browser's port was tried";
        EXPECT_FALSE(fs::exists(lock)) << lock;
        EXPECT_TRUE(fs::is_empty(work.path())) << "something was written";
    }
    // The help names every setting and the manual page.
    const auto help = runTool(".", {}, 10s, {"--help"}).out;
    for (const char* name :
         {"ZELKORA_ORIGIN", "ZELKORA_SIGNIN_HOST", "ZELKORA_CHROME ", "ZELKORA_CHROME_PROFILE",
          "ZELKORA_DEBUG_PORT", "ZELKORA_MIN_PRICE", "ZELKORA_PRICE_STEP", "ZELKORA_DRY_RUN",
          "ZELKORA_RULES", "ZELKORA_MAX_FAILURES_IN_A_ROW", "man zelkora-discount",
          "--restore FILE", "--sign-in"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST_F(Arguments, DryRunMakesAPreview) {
    ASSERT_NO_FATAL_FAILURE(openShop(
        json::array{{{"id", "a"}, {"name", "商品 a"}, {"price", 5000}, {"public", true}}}));
    const Env env = this->env();
    // The argument asks for a preview even where the setting says off.
    Env off = env;
    off.emplace_back("ZELKORA_DRY_RUN", "0");
    for (const auto& [args, e] : {std::pair{std::vector<std::string>{"--dry-run"}, env},
                                  std::pair{std::vector<std::string>{"-n"}, off}}) {
        SCOPED_TRACE(args.front());
        TempDir work;
        const auto run = runTool(work.path(), e, 120s, args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const auto out = run.outLines();
        EXPECT_NE(std::find(out.begin(), out.end(),
                            "商品 a の価格は 5000 → 4900 になります（プレビュー: 変更しません）"),
                  out.end())
            << run.out;
        const auto log = run.logMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(),
                  "プレビュー終了: 価格が変わる商品は 1 件です（何も変更していません）");
        EXPECT_EQ(priceLogs(work.path()).size(), 1u);
    }
    const auto state = market().state();
    for (const auto& v : state.at("items").as_array())
        EXPECT_TRUE(v.at("saves").as_array().empty()) << "a preview saved";
}

// A misspelt setting would be ignored without a word (a preview asked for as ZELKORA_DRYRUN would
// be a real run), and a sign-in host given as an address would never be recognised: both are one
// line and exit status 2 before anything starts.
TEST_F(Arguments, AMisspeltSettingOrASignInHostThatIsNoHostStartsNothing) {
    const struct {
        Env env;
        std::string line;
    } cases[] = {
        {{{"ZELKORA_DRYRUN", "1"}},
         "ZELKORA_DRYRUN is not a setting of zelkora-discount; the closest is ZELKORA_DRY_RUN "
         "(see zelkora-discount --help)"},
        {{{"zelkora_min_price", "4000"}},
         "zelkora_min_price is not a setting of zelkora-discount; the closest is "
         "ZELKORA_MIN_PRICE (see zelkora-discount --help)"},
        {{{"ZELKORA_SIGNIN_HOST", "https://localhost"}},
         "ZELKORA_SIGNIN_HOST must be a host name such as login.zelkora.jp, in lower case, "
         "without a scheme, a port, a path or blanks, not \"https://localhost\""},
        {{{"ZELKORA_SIGNIN_HOST", "localhost:8080"}},
         "ZELKORA_SIGNIN_HOST must be a host name such as login.zelkora.jp, in lower case, "
         "without a scheme, a port, a path or blanks, not \"localhost:8080\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front().first + "=" + c.env.front().second);
        WatchedPort browserPort;
        TempDir work;
        Env env = {{"ZELKORA_DEBUG_PORT", std::to_string(browserPort.port())},
                   {"ZELKORA_CHROME", "/nonexistent"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto lock = lockFileOf(browserPort.port());
        fs::remove(lock);
        const auto run = runTool(work.path(), env, 10s);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "App Version: 1.0.0\n");
        EXPECT_EQ(run.logMessages(), std::vector<std::string>{"Invalid setting: " + c.line});
        EXPECT_FALSE(browserPort.contacted()) << "the browser's port was tried";
        EXPECT_FALSE(fs::exists(lock)) << lock;
        EXPECT_TRUE(fs::is_empty(work.path())) << "something was written";
    }
}

}  // namespace
}  // namespace zelkora::testing
