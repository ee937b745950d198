// Each item's own rule, end to end: a rules file drives a preview and a real run against headless
// Chromium and the demo marketplace, the price report shows each item's plan, and a malformed
// file stops both programs before they start anything.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/shop_run.hpp"
#include "support/watched_port.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

// One public listing in the shape openShop takes, with the given ID, name and price.
json::object item(const std::string& id, const std::string& name, std::int64_t price) {
    return {{"id", id}, {"name", name}, {"price", price}, {"public", true}};
}

// The seller's file, as a spreadsheet saves it: a byte-order mark, CR LF, a note column, quotes.
// Every item not named takes the "*" row's floor and the default step (ZELKORA_PRICE_STEP=150).
constexpr const char* kRulesFile =
    "\xEF\xBB\xBFitem_id,floor,step,note\r\n"
    "*,3500,,every other item\r\n"
    "coat,8000,5%,\"5% a day, never below 8,000\"\r\n"
    "book,500,50,\r\n"
    "signed,,skip,never touched\r\n"
    "mug,4000,,\r\n"
    "lamp,3000,5%,\r\n"
    "ghost,1000,10,no longer listed\r\n";

using Rules = ShopTest;

// Seven listings cover each kind of rule. coat and lamp have percentage steps, book a yen step,
// and signed skip. mug's floor is just below its price, plain has only the "*" row, and low is
// already below the "*" floor. ghost appears in the file but is not listed.
TEST_F(Rules, EachItemItsOwnRuleInThePreviewTheRunAndTheReport) {
    TempDir data, work;
    ASSERT_NO_FATAL_FAILURE(
        openShop(json::array{item("coat", "ウールのコート", 9000), item("book", "文庫本", 700),
                             item("signed", "サイン入り色紙", 6000),
                             item("mug", "マグカップ", 4100), item("plain", "木の器", 5000),
                             item("low", "古いはがき", 3400), item("lamp", "卓上ランプ", 3333)}));
    // The rules file lives in its own folder, apart from the work folder that the tool runs in and
    // whose ZelkoraLog is removed below.
    const std::string rules = data.path() + "/rules.csv";
    // Binary mode writes the CR LF and the byte-order mark exactly as given.
    std::ofstream(rules, std::ios::binary) << kRulesFile;
    // The default step of 150 applies where a row leaves step empty: mug, plain and low, shown as
    // 既定値.
    Env env = this->env({{"ZELKORA_PRICE_STEP", "150"}, {"ZELKORA_RULES", rules}});
    auto processing = [&](const std::string& id) {
        return "Processing " + market().origin() + "/sell/edit/" + id;
    };
    const std::string skipLine = "商品 signed はルール（skip、商品の行）によりそのままにします";
    const std::string unlisted = "ルールファイル " + rules +
                                 " の商品 ID のうち、出品中の商品一覧にないもの（1 件）: \"ghost\"";

    // The preview: each item's rule beside the price it would set.
    Env preview = env;
    // This time the preview is turned on by the environment variable, with the same rules.
    preview.emplace_back("ZELKORA_DRY_RUN", "1");
    const auto dry = runTool(work.path(), preview, 120s);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    // The shared middle of every preview line that changes a price.
    const std::string would = " になります（プレビュー: 変更しません） ルール: 下限 ";
    // coat: 9000 less 5% is 8550, above its 8000 floor. lamp: 3333 less 166.65 gives 3166. mug:
    // 4100 − 150 = 3950 would pass its 4000 floor, so it stops at 4000. low: 3400 is already under
    // 3500, so it stays. signed gets no Processing line.
    EXPECT_EQ(dry.outLines(),
              (std::vector<std::string>{
                  "App Version: 1.0.0",
                  "出品中の商品一覧からログファイル作成開始",
                  "出品中の商品一覧からログファイル作成終了",
                  processing("coat"),
                  "商品 coat の価格は 9000 → 8550" + would + "8000 円・値下げ 5%（商品の行）",
                  processing("book"),
                  "商品 book の価格は 700 → 650" + would + "500 円・値下げ 50 円（商品の行）",
                  skipLine,
                  processing("mug"),
                  "商品 mug の価格は 4100 → 4000" + would +
                      "4000 円（商品の行）・値下げ 150 円（既定値）",
                  processing("plain"),
                  "商品 plain の価格は 5000 → 4850" + would +
                      "3500 円（* の行）・値下げ 150 円（既定値）",
                  processing("low"),
                  "商品 low の価格 3400 は下限 3500 を下回るため据え置きます ルール: 下限 3500 円"
                  "（* の行）・値下げ 150 円（既定値）",
                  processing("lamp"),
                  "商品 lamp の価格は 3333 → 3166" + would + "3000 円・値下げ 5%（商品の行）",
              }))
        << dry.out;
    const auto dryLog = dry.logMessages();
    // The unknown ID is named once, right after the listing was read.
    const auto at = std::find(dryLog.begin(), dryLog.end(), unlisted);
    ASSERT_NE(at, dryLog.end()) << dry.err;
    // The check above guarantees at is not the first element, so at[-1] can be read.
    ASSERT_NE(at, dryLog.begin());
    EXPECT_EQ(at[-1].rfind("現在のドメイン: ", 0), 0u) << dry.err;  // the sign-in check
    EXPECT_EQ(std::count(dryLog.begin(), dryLog.end(), unlisted), 1);
    // Five prices would change: coat, book, mug, plain and lamp. low and signed stay.
    EXPECT_EQ(dryLog.back(), "プレビュー終了: 価格が変わる商品は 5 件です（何も変更していません）");
    // A preview must leave every listing with no saves and no typed input.
    for (const auto& [id, r] : recorded(market().state())) {
        EXPECT_EQ(r.saves, std::vector<std::string>{}) << id;
        EXPECT_EQ(r.inputs, 0u) << id;
    }

    // The real run: exact saved prices, and the skipped item's edit page never opened.
    fs::remove_all(work.path() + "/ZelkoraLog");
    // Starts from an empty ZelkoraLog, so the two price logs counted below are this run's alone.
    const auto run = runTool(work.path(), env, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto out = run.outLines();
    for (const std::string line :
         {"商品 coat の価格を 9000 → 8550 に値引きします",
          "商品 book の価格を 700 → 650 に値引きします",
          "商品 mug の価格を 4100 → 4000 に値引きします",
          "商品 plain の価格を 5000 → 4850 に値引きします",
          "商品 lamp の価格を 3333 → 3166 に値引きします",
          "商品 low の価格 3400 は下限 3500 を下回るため据え置きます", skipLine.c_str()})
        EXPECT_EQ(std::count(out.begin(), out.end(), line), 1) << line << "\n" << run.out;
    // The skipped item's edit page is never opened, and coat's is opened exactly once.
    EXPECT_EQ(std::count(out.begin(), out.end(), processing("signed")), 0) << run.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), processing("coat")), 1) << run.out;
    const auto log = run.logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), unlisted), 1) << run.err;
    const auto shop = recorded(market().state());
    // An empty list means nothing was saved: signed by its skip rule, low by its floor.
    const std::map<std::string, std::vector<std::string>> saved = {
        {"coat", {"8550"}},  {"book", {"650"}}, {"signed", {}},    {"mug", {"4000"}},
        {"plain", {"4850"}}, {"low", {}},       {"lamp", {"3166"}}};
    for (const auto& [id, want] : saved) EXPECT_EQ(shop.at(id).saves, want) << id;
    // inputs 0 shows that nothing was even typed on signed's page.
    EXPECT_EQ(shop.at("signed").inputs, 0u);
    EXPECT_EQ(shop.at("signed").price, 6000);
    EXPECT_EQ(shop.at("lamp").price, 3166);
    ASSERT_EQ(priceLogs(work.path()).size(), 2u);

    // The report with the same rules: each listed item's floor, step and runs to its floor, and
    // the planned path after its history.
    const std::string logDir = work.path() + "/ZelkoraLog";
    // Only these two variables are set for the report: the same default step and the same rules
    // file.
    const Env reportEnv = {{"ZELKORA_PRICE_STEP", "150"}, {"ZELKORA_RULES", rules}};
    const auto report = runReport({logDir}, {}, reportEnv);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    // The seven last prices: 8550 + 650 + 6000 + 4000 + 4850 + 3400 + 3166 = 30,616. At or below
    // their own floor are mug (4000 of 4000) and low (3400 under 3500).
    EXPECT_NE(report.out.find("出品中 7 件、合計 30,616 円。うち各商品の下限以下が 2 件（ルール"
                              "ファイル " +
                              rules + "）"),
              std::string::npos)
        << report.out;
    const std::string csv = readFile(logDir + "/report.csv");
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,"
                        "lowest_price,observations,status,price_error\r\n",
                        0),
              0u);
    // The row endings are last_price, lowest_price, observations, status, price_error, for mug,
    // low and coat. 2 observations are the two price logs.
    for (const char* row :
         {",4000,4000,2,at_floor,\r\n", ",3400,3400,2,at_floor,\r\n", ",8550,8550,2,listed,\r\n"})
        EXPECT_NE(csv.find(row), std::string::npos) << row << "\n" << csv;

    auto tab = newWindow();
    ASSERT_FALSE(tab->open());
    std::string facts;
    // From each listed row, reads cells 6 to 8 (floor, step, and the runs left to the floor) and
    // whether a planned-path polyline is drawn.
    ASSERT_FALSE(session::run(*tab, {session::navigate("file://" + logDir + "/report.html"),
                                     session::evaluate(R"js(JSON.stringify(
        [...document.querySelectorAll('#listed tbody tr')].map(r => [
            r.querySelector('.id').textContent,
            ...[...r.querySelectorAll('td')].slice(6, 9).map(c => c.textContent),
            r.querySelectorAll('.spark polyline.plan').length]))
        )js",
                                                       facts)}));
    // Runs left: plain goes (4850 − 3500) / 150 = 9. book goes 650→600→550→500, 3 runs. coat goes
    // 8550→8122→8000, 2 runs. Items already at their floor, or skipped, get 0 runs or しない and no
    // plan line.
    EXPECT_EQ(json::parse(facts), json::parse(R"json([
        ["coat", "¥8,000商品の行", "5%商品の行", "2", 1],
        ["book", "¥500商品の行", "¥50商品の行", "3", 1],
        ["signed", "¥3,500* の行", "skip商品の行", "しない（skip）", 0],
        ["mug", "¥4,000商品の行", "¥150既定値", "0", 0],
        ["plain", "¥3,500* の行", "¥150既定値", "9", 1],
        ["low", "¥3,500* の行", "¥150既定値", "0", 0],
        ["lamp", "¥3,000商品の行", "5%商品の行", "2", 1]])json"))
        << facts;
    // Screenshots to look at, at a desktop's and a phone's width.
    const std::string shots = ZELKORA_BINARY_DIR "/test-output/report";
    // Kept in the build folder after the test, so the pictures can be looked at.
    fs::create_directories(shots);
    for (const auto& [name, width, mobile] : {std::tuple{"report-rules-desktop.png", 1100, false},
                                              std::tuple{"report-rules-phone.png", 390, true}}) {
        const auto err = saveScreenshot(*tab, width, mobile, shots + "/" + name);
        ASSERT_FALSE(err) << err->message();
    }
    // Closes the report tab.
    tab->release();
}

TEST_F(Rules, MalformedFileStopsBothProgramsBeforeAnythingStarts) {
    TempDir work;
    const std::string rules = work.path() + "/rules.csv";
    std::ofstream(rules, std::ios::binary)
        << "item_id,floor,step\r\n*,3000,\r\ncoat,8000,5.555%\r\n";
    // A browser program that leaves a mark if it is ever started, and a debugging port that
    // tells whether anyone connected.
    const std::string mark = work.path() + "/started";
    const std::string chrome = work.path() + "/chrome.sh";
    std::ofstream(chrome) << "#!/bin/sh\ntouch '" << mark << "'\n";
    // owner_all includes execute, so a launch attempt would really run the script.
    fs::permissions(chrome, fs::perms::owner_all);
    // Records whether anything connected to its port, the one the tool is told to use.
    WatchedPort endpoint;
    const std::string error =
        "Invalid setting: ZELKORA_RULES file " + rules +
        ", line 3, column 3 (step): \"5.555%\" is not a step: whole yen from 1 to 9999999, a "
        "percentage above 0 and at most 90 with up to two decimals (5%, 2.5%), or skip";
    // A short 10s limit, since the tool is expected to exit before starting anything.
    const auto run = runTool(work.path(),
                             {{"ZELKORA_RULES", rules},
                              {"ZELKORA_CHROME", chrome},
                              {"ZELKORA_DEBUG_PORT", std::to_string(endpoint.port())}},
                             10s);
    // A bad setting exits with status 2 after printing only the version line.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
    // The rules error is the only log message; no other step ran.
    EXPECT_EQ(run.logMessages(), std::vector<std::string>{error}) << run.err;
    EXPECT_FALSE(endpoint.contacted()) << "the debugging port was contacted";
    EXPECT_FALSE(fs::exists(mark)) << "a browser was started";
    // No ZelkoraLog folder means no price log was begun either.
    EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));

    // A missing file, likewise.
    const auto missing = runTool(work.path(),
                                 {{"ZELKORA_RULES", work.path() + "/nope.csv"},
                                  {"ZELKORA_CHROME", chrome},
                                  {"ZELKORA_DEBUG_PORT", std::to_string(endpoint.port())}},
                                 10s);
    // A rules file that cannot be read is refused the same way, still before any browser or port
    // is touched.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.logMessages(),
              std::vector<std::string>{"Invalid setting: ZELKORA_RULES file " + work.path() +
                                       "/nope.csv cannot be read: No such file or directory"});
    EXPECT_FALSE(endpoint.contacted());
    EXPECT_FALSE(fs::exists(mark));

    // The report refuses the same file with the same words, and writes nothing.
    fs::create_directory(work.path() + "/logs");
    std::ofstream(work.path() + "/logs/20250101090000.log")
        << "2025/01/01 09:00:00 商品 a：商品名「A」 現在価格（Before）=5000円\n";
    // The report gets the same malformed file, with a valid price log so that only the rules can
    // fail.
    const auto report = runReport({work.path() + "/logs"}, {}, {{"ZELKORA_RULES", rules}});
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.out, "");
    // The same words as the tool's error, with the program name in place of the "Invalid setting:
    // " prefix.
    EXPECT_EQ(report.err, "zelkora-price-report: " +
                              error.substr(std::string("Invalid setting: ").size()) + "\n");
    // No report.html is written for the refused file.
    EXPECT_FALSE(fs::exists(work.path() + "/logs/report.html"));
}

}  // namespace
}  // namespace zelkora::testing
