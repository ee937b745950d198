// Whole runs of the tool against real headless Chromium and the demo marketplace.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

struct Market {
    Chromium browser;
    DemoMarket demo;
};

Market start(DemoOptions options = {}) {
    auto browser = Chromium::launch();
    if (!browser) throw std::runtime_error("chromium: " + browser.error().message());
    auto demo = DemoMarket::launch(options);
    if (!demo) throw std::runtime_error("demo: " + demo.error().message());
    return {std::move(*browser), std::move(*demo)};
}

std::vector<std::pair<std::string, std::string>> envFor(const Market& m) {
    return {{"ZELKORA_ORIGIN", m.demo.origin()},
            {"ZELKORA_SIGNIN_HOST", "localhost"},
            {"ZELKORA_DEBUG_PORT", std::to_string(m.browser.port())},
            {"ZELKORA_CHROME", "/nonexistent"}};
}

std::vector<fs::path> priceLogs(const std::string& work) {
    std::vector<fs::path> files;
    if (!fs::exists(work + "/ZelkoraLog")) return files;
    for (auto& e : fs::directory_iterator(work + "/ZelkoraLog")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The entries of a price log file without their date and time prefix; an entry whose message
// holds a line break (a name with one) spans several lines of the file.
std::vector<std::string> priceLines(const fs::path& file) {
    static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::vector<std::string> entries;
    std::istringstream in(readFile(file.string()));
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, prefix))
            entries.push_back(line.substr(20));
        else if (!entries.empty())
            entries.back() += "\n" + line;
    }
    return entries;
}

std::vector<std::string> expectedPriceLines(const std::map<std::string, int>& price) {
    auto line = [&](const std::string& id, const std::string& name) {
        return "商品 " + id + "：商品名「" + name + "」 現在価格（Before）=" + std::to_string(price.at(id)) + "円";
    };
    return {
        line("m5000", "ウールのロングコート グレー"),
        line("m3101", "文庫本 まとめ売り 10冊"),
        line("m3100", "ステンレス 電気ケトル 1.0L"),
        line("m3050", "レザー 二つ折り財布"),
        line("m3000", "陶器のマグカップ 2個セット"),
        line("m2500", "木製 ブックスタンド"),
        line("hidden", "公開停止中のスニーカー 26cm"),
        line("comma", "ワイヤレスイヤホン 充電ケース付き"),
        line("blank", "キャンバス トートバッグ"),
        line("twoline", "二行の\n名前"),
        line("yen", "腕時計 アナログ"),
        line("dup", "二度表示される 折りたたみ傘"),
        line("dup", "二度表示される 折りたたみ傘"),
    };
}

std::map<std::string, json::object> itemsById(const json::value& state) {
    std::map<std::string, json::object> items;
    for (auto& v : state.at("items").as_array()) items[std::string(v.at("id").as_string())] = v.as_object();
    return items;
}

TEST(Run, SignedInRunLowersEveryPriceAndLogsBeforeAndAfter) {
    auto m = start();
    const auto before = m.browser.targets();
    TempDir work;
    auto run = runTool(work.path(), envFor(m), 240s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::string o = m.demo.origin() + "/sell/edit/";
    const std::vector<std::string> want = {
        "App Version: 1.0.0",
        "出品中の商品一覧からログファイル作成開始",
        "出品中の商品一覧からログファイル作成終了",
        "Processing " + o + "m5000", "商品 m5000 の価格を 5000 → 4900 に値引きします", "商品 m5000 の価格変更完了",
        "Processing " + o + "m3101", "商品 m3101 の価格を 3101 → 3001 に値引きします", "商品 m3101 の価格変更完了",
        "Processing " + o + "m3100", "商品 m3100 の価格を 3100 → 3000 に値引きします", "商品 m3100 の価格変更完了",
        "Processing " + o + "m3050", "商品 m3050 の価格を 3050 → 3000 に値引きします", "商品 m3050 の価格変更完了",
        "Processing " + o + "m3000", "商品 m3000 の価格を 3000 → 3000 に値引きします", "商品 m3000 の価格変更完了",
        "Processing " + o + "m2500", "商品 m2500 の価格 2500 は下限 3000 を下回るため据え置きます",
        "Processing " + o + "hidden", "商品 hidden は非公開のためスキップします",
        "Processing " + o + "comma",
        "Processing " + o + "blank", "商品 blank の価格を 4500 → 4400 に値引きします", "商品 blank の価格変更完了",
        "Processing " + o + "twoline", "商品 twoline の価格を 3800 → 3700 に値引きします", "商品 twoline の価格変更完了",
        "Processing " + o + "yen", "商品 yen の価格を 3200 → 3100 に値引きします", "商品 yen の価格変更完了",
        "Processing " + o + "dup", "商品 dup の価格を 4000 → 3900 に値引きします", "商品 dup の価格変更完了",
        "Processing " + o + "dup", "商品 dup の価格を 3900 → 3800 に値引きします", "商品 dup の価格変更完了",
        "出品中の商品一覧からログファイル作成開始",
        "出品中の商品一覧からログファイル作成終了",
    };
    EXPECT_EQ(run.outLines(), want) << run.err;

    // The run log on standard error: the top page, the listings page, the sign-in check, and the
    // parse failure of the discount pass (after the first price log file was closed).
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 4u) << run.err;
    EXPECT_EQ(log[0], "Page title: Zelkora - 中古品マーケット (demo)");
    EXPECT_EQ(log[1], "Page title: 出品した商品 - Zelkora (demo)");
    EXPECT_EQ(log[2], "現在のドメイン: 127.0.0.1");
    EXPECT_EQ(log[3], "商品 comma の価格取得失敗: not an integer: \"4,500\"");

    // The marketplace saved exactly what was announced, with real clicks.
    auto items = itemsById(m.demo.state());
    const std::map<std::string, std::vector<std::string>> saves = {
        {"m5000", {"4900"}}, {"m3101", {"3001"}}, {"m3100", {"3000"}}, {"m3050", {"3000"}},
        {"m3000", {"3000"}}, {"m2500", {}},       {"hidden", {}},      {"comma", {}},
        {"blank", {"4400"}}, {"twoline", {"3700"}}, {"yen", {"3100"}}, {"dup", {"3900", "3800"}},
        {"full1", {}},
    };
    for (auto& [id, values] : saves) {
        std::vector<std::string> got;
        for (auto& s : items.at(id).at("saves").as_array()) {
            got.emplace_back(s.at("value").as_string());
            EXPECT_TRUE(s.at("trusted").as_bool()) << id;
        }
        EXPECT_EQ(got, values) << id;
    }

    // Two price log files: prices before, then after.
    auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 2u);
    static const std::regex name(R"(\d{14}(-\d+)?\.log)");
    for (auto& f : files) EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
    EXPECT_EQ(priceLines(files[0]),
              expectedPriceLines({{"m5000", 5000}, {"m3101", 3101}, {"m3100", 3100}, {"m3050", 3050},
                                  {"m3000", 3000}, {"m2500", 2500}, {"hidden", 4200}, {"comma", 4500},
                                  {"blank", 4500}, {"twoline", 3800}, {"yen", 3200}, {"dup", 4000}}));
    EXPECT_EQ(priceLines(files[1]),
              expectedPriceLines({{"m5000", 4900}, {"m3101", 3001}, {"m3100", 3000}, {"m3050", 3000},
                                  {"m3000", 3000}, {"m2500", 2500}, {"hidden", 4200}, {"comma", 4500},
                                  {"blank", 4400}, {"twoline", 3700}, {"yen", 3100}, {"dup", 3800}}));

    // The window the run opened is closed; the browser and its own tab are still there.
    EXPECT_EQ(m.browser.targets(), before);
}

TEST(Run, UsesAndClosesATabAlreadyOnTheTopPage) {
    auto m = start();
    auto opened = httpRequest("PUT", m.browser.port(), "/json/new?" + m.demo.origin() + "/");
    ASSERT_TRUE(opened.ok() && opened->status == 200) << (opened.ok() ? opened->body : opened.error().message());
    const std::string tabID(json::parse(opened->body).at("id").as_string());
    // Let the tab finish loading the top page so the target list shows its address.
    for (int i = 0; i < 100; ++i) {
        auto t = m.browser.targets();
        if (std::any_of(t.begin(), t.end(), [&](auto& p) { return p.first == tabID && p.second == m.demo.origin() + "/"; })) break;
        std::this_thread::sleep_for(50ms);
    }
    auto before = m.browser.targets();
    m.demo.setSignedOut(true);  // a short run: it ends at the sign-in check
    TempDir work;
    auto run = runTool(work.path(), envFor(m), 120s);
    EXPECT_EQ(run.status, 0) << run.err;
    auto after = m.browser.targets();
    before.erase(std::remove_if(before.begin(), before.end(), [&](auto& p) { return p.first == tabID; }), before.end());
    EXPECT_EQ(after, before) << "the run's tab must be the top-page tab, and closed";
}

TEST(Run, SignedOutSellerIsAskedToSignIn) {
    DemoOptions options;
    options.signedOut = true;
    auto m = start(options);
    TempDir work;
    auto run = runTool(work.path(), envFor(m), 120s);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto log = run.logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "未ログインのためログインしてください") << run.err;
    EXPECT_NE(std::find(log.begin(), log.end(), "現在のドメイン: localhost"), log.end()) << run.err;
    EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));
    EXPECT_LT(run.elapsed, 60s);  // the listings wait is bounded
}

// Every process whose command line mentions `needle`.
std::vector<pid_t> processesWith(const std::string& needle) {
    std::vector<pid_t> pids;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = readFile(e.path().string() + "/cmdline");
        if (cmdline.find(needle) != std::string::npos) pids.push_back(std::stoi(n));
    }
    return pids;
}

TEST(Run, StartsTheBrowserItselfAndKillsItAtTheEnd) {
    auto demo = DemoMarket::launch();
    ASSERT_TRUE(demo.ok()) << demo.error().message();
    TempDir work, profile;
    const auto port = freePort();
    auto run = runTool(work.path(), {{"ZELKORA_ORIGIN", demo->origin()},
                                     {"ZELKORA_SIGNIN_HOST", "localhost"},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                     {"ZELKORA_CHROME", ZELKORA_SOURCE_DIR "/tests/e2e/chromium_wrapper.sh"},
                                     {"WRAP_PROFILE", profile.path()}},
                       240s);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto log = run.logMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome is ready to accept DevTools Protocol connections.");
    EXPECT_EQ(priceLogs(work.path()).size(), 2u) << run.out;
    // No browser left behind.
    std::vector<pid_t> left;
    for (int i = 0; i < 100; ++i) {
        left = processesWith(profile.path());
        if (left.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes left";
}

TEST(Run, UnreachableOriginIsFatal) {
    auto browser = Chromium::launch();
    ASSERT_TRUE(browser.ok()) << browser.error().message();
    TempDir work;
    auto run = runTool(work.path(), {{"ZELKORA_ORIGIN", "http://127.0.0.1:" + std::to_string(freePort())},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(browser->port())},
                                     {"ZELKORA_CHROME", "/nonexistent"}},
                       120s);
    EXPECT_EQ(run.status, 1);
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 1u) << run.err;
    EXPECT_EQ(log[0], "Failed to run the step list: page load error net::ERR_CONNECTION_REFUSED");
    EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));
}

}  // namespace
}  // namespace zelkora::testing
