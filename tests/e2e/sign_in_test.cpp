// The first sign-in as a new seller does it: `zelkora-discount --sign-in` leaves a browser and a tab
// on the shop's top page open, and the next run works in that browser.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/e2e.hpp"
#include "support/shop_run.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using Targets = std::vector<std::pair<std::string, std::string>>;

class SignIn : public ShopTest {};

const std::string kOpened = "ブラウザのタブで ";
const std::string kThen = " を開きました。そこでログインしてから zelkora-discount を実行してください";

// (id, url) of the "page" targets on `port`; empty when the endpoint does not answer.
Targets pageTargets(std::uint16_t port) {
    Targets out;
    auto reply = httpRequest("GET", port, "/json");
    if (!reply) return out;
    json::error_code ec;
    const json::value list = json::parse(reply->body, ec);
    if (ec || !list.is_array()) return out;
    for (const auto& t : list.get_array()) {
        const auto* o = t.if_object();
        if (!o || !o->contains("type") || o->at("type") != "page") continue;
        out.emplace_back(json::value_to<std::string>(o->at("id")),
                         json::value_to<std::string>(o->at("url")));
    }
    return out;
}

// Waits up to 10 s for a page target on `port` that shows `url`; gives its ID, or empty.
std::string tabShowing(std::uint16_t port, const std::string& url) {
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
        for (const auto& [id, shown] : pageTargets(port))
            if (shown == url) return id;
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// Ends every process whose command line names `needle`, when the test ends.
struct KillAtEnd {
    std::string needle;
    ~KillAtEnd() {
        for (pid_t pid : processesWith(needle)) ::kill(pid, SIGKILL);
        processesLeftWith(needle);
    }
};

TEST_F(SignIn, StartsABrowserLeavesItOpenOnTheTopPageAndTheNextRunUsesIt) {
    ASSERT_NO_FATAL_FAILURE(openShop(DemoOptions{}));
    TempDir wrapped, data;
    const std::string profile = makeProfileFolderIn(data.path());
    KillAtEnd browser{wrapped.path()};
    const auto port = freePort();
    Env env = {{"ZELKORA_ORIGIN", market().origin()},
               {"ZELKORA_SIGNIN_HOST", "localhost"},
               {"ZELKORA_DEBUG_PORT", std::to_string(port)},
               {"ZELKORA_CHROME", ZELKORA_SOURCE_DIR "/tests/e2e/chromium_wrapper.sh"},
               {"WRAP_PROFILE", wrapped.path()},
               {"XDG_DATA_HOME", data.path()}};
    const auto signIn = runTool(workDir(), env, 60s, {"--sign-in"});
    ASSERT_EQ(signIn.status, 0) << signIn.err;
    EXPECT_EQ(signIn.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    EXPECT_EQ(signIn.logMessages(),
              (std::vector<std::string>{
                  "Chrome process started...",
                  "Chrome is ready to accept DevTools Protocol connections.",
                  kOpened + market().origin() + "/" + kThen,
                  "ブラウザは開いたままです（プロファイル " + profile +
                      "）。閉じてもログインはプロファイルに残ります",
              }))
        << signIn.err;
    // The browser and its tab on the top page outlive the tool.
    EXPECT_FALSE(processesWith(wrapped.path()).empty()) << "the browser was not left open";
    EXPECT_NE(tabShowing(port, market().origin() + "/"), "") << "no tab on the top page";
    EXPECT_TRUE(fs::is_empty(workDir())) << "the sign-in wrote something";

    // The next run finds that browser on the port and starts none (there is none to start).
    env[3].second = "/nonexistent";
    const auto run = runTool(workDir(), env, 180s);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto log = run.logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Chrome process started..."), 0) << run.err;
    EXPECT_EQ(priceLogs(workDir()).size(), 2u) << run.out << run.err;
    EXPECT_FALSE(processesWith(wrapped.path()).empty()) << "the run ended a browser it did not start";
}

TEST_F(SignIn, WithABrowserOnThePortOpensATabOfItsOwnAndStartsNone) {
    TempDir data;
    const std::string origin = "http://127.0.0.1:" + std::to_string(freePort());  // nobody there
    const Targets before = pageTargets(browser().port());
    ASSERT_FALSE(before.empty());
    const auto run = runTool(workDir(),
                             {{"ZELKORA_ORIGIN", origin},
                              {"ZELKORA_DEBUG_PORT", std::to_string(browser().port())},
                              {"ZELKORA_CHROME", "/nonexistent"},
                              {"XDG_DATA_HOME", data.path()}},
                             60s, {"--sign-in"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.logMessages(), std::vector<std::string>{kOpened + origin + "/" + kThen})
        << run.err;
    // One new tab beside those that were there, which stay as they were.
    Targets after;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         after.size() <= before.size() && std::chrono::steady_clock::now() < deadline;)
        after = pageTargets(browser().port());
    ASSERT_EQ(after.size(), before.size() + 1) << "no tab of its own";
    for (const auto& tab : before)
        EXPECT_NE(std::find(after.begin(), after.end(), tab), after.end()) << tab.first;
    EXPECT_TRUE(fs::is_empty(data.path())) << "no browser was started, so no profile was made";
}

// What answers on the port is no browser: the sign-in says it could not open the tab.
TEST_F(SignIn, NoTabFromWhatAnswersOnThePortIsAnError) {
    TempDir work, io;
    const auto port = freePort();
    ChildProcess standIn;
    SpawnOptions options;
    options.env = {{"STANDIN_PIDFILE", io.path() + "/pid"}, {"STANDIN_DELAY", "0"}};
    ASSERT_EQ(standIn.start(ZELKORA_SOURCE_DIR "/tests/e2e/standin_browser.py",
                            {"--remote-debugging-port=" + std::to_string(port)}, options),
              std::nullopt);
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !httpRequest("GET", port, "/").ok() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    const auto run = runTool(work.path(),
                             {{"ZELKORA_DEBUG_PORT", std::to_string(port)},
                              {"ZELKORA_CHROME", "/nonexistent"}},
                             60s, {"--sign-in"});
    EXPECT_EQ(run.status, 1) << run.err;
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 1u) << run.err;
    EXPECT_EQ(log[0].rfind("ログイン用のタブを開けません: ", 0), 0u) << log[0];
}

}  // namespace
}  // namespace zelkora::testing
