// The price history report program: its command line, and a report of two real runs of the tool
// against the demo marketplace, opened in headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/price_log.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"
#include "support/shop_run.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

class ReportProgram : public ShopTest {};

TEST_F(ReportProgram, CommandLine) {
    TempDir work;
    fs::create_directory(work.path() + "/ZelkoraLog");
    std::ofstream(work.path() + "/ZelkoraLog/20250101090000.log")
        << "2025/01/01 09:00:00 商品 a：商品名「A」 現在価格（Before）=5000円\n";
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string out, err;  // expected at the start of each
    } cases[] = {
        {{"--help"}, {}, 0, "usage: zelkora-price-report [DIR]\n", ""},
        {{"-h", "--bogus"}, {}, 0, "usage: zelkora-price-report [DIR]\n", ""},
        {{"--version"}, {}, 0, "App Version: 1.0.0\n", ""},
        // One line that names the argument and points at --help.
        {{"--bogus"},
         {},
         2,
         "",
         "zelkora-price-report: unknown option \"--bogus\" (see zelkora-price-report --help)\n"},
        {{"a", "b"},
         {},
         2,
         "",
         "zelkora-price-report: one folder at most, not also \"b\" (see zelkora-price-report "
         "--help)\n"},
        {{"missing"},
         {},
         2,
         "",
         "zelkora-price-report: cannot read the folder missing: No such file or directory\n"},
        {{"--", "-x"},
         {},
         2,
         "",
         "zelkora-price-report: cannot read the folder -x: No such file or directory\n"},
        {{},
         {{"ZELKORA_MIN_PRICE", "3,000"}},
         2,
         "",
         "zelkora-price-report: ZELKORA_MIN_PRICE must be a whole number of yen"},
        // DIR defaults to ZelkoraLog in the working folder.
        {{}, {}, 0, "ZelkoraLog/report.html\nZelkoraLog/report.csv\n価格ログ 1 件: ", ""},
        {{"ZelkoraLog/"},
         {{"ZELKORA_MIN_PRICE", "5000"}},
         0,
         "ZelkoraLog/report.html\nZelkoraLog/report.csv\n価格ログ 1 件: 2025-01-01 09:00:00 〜 "
         "2025-01-01 09:00:00\n出品中 1 件、合計 5,000 円。うち下限 5,000 円以下が 1 件\n"
         "出品終了 0 件",
         ""},
    };
    for (const auto& c : cases) {
        std::string what;
        for (auto& a : c.args) what += a + " ";
        for (auto& [k, v] : c.env) what += k + "=" + v + " ";
        const auto run = runReport(c.args, work.path(), c.env);
        EXPECT_EQ(run.status, c.status) << what << run.err;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << what;
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << what;
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "") << what;
        }
        if (c.status != 0) {
            EXPECT_EQ(run.out, "") << what;
        }
    }
    EXPECT_EQ(readFile(work.path() + "/ZelkoraLog/report.csv")
                  .find("\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,"
                        "lowest_price,observations,status,price_error\r\na,A,"),
              0u);

    // The program tells the age by the local clock: a price log of 2025 is long past.
    const auto run = runReport({}, work.path());
    EXPECT_NE(run.out.find("\n警告: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" 日間、新しい価格ログがありません（最新は 2025-01-01 09:00:00）。毎日の"
                           "実行が価格ログを作っていません"),
              std::string::npos)
        << run.out;
    EXPECT_NE(readFile(work.path() + "/ZelkoraLog/report.html").find("id=\"stale-logs\""),
              std::string::npos);
}

// The shop of the two runs. "sold" leaves the shop between them; "ask" shows its price with a
// tax note in the second, which the price log cannot read as a number.
std::string shopData(bool withSold, int run) {
    const int off = 100 * run;  // what the first run took off
    std::string items = "[";
    items += R"({"id": "coat", "name": "ウールのコート, グレー \"L\"", "price": )" +
             std::to_string(5000 - off) + R"(, "public": true},)";
    items += R"({"id": "kettle", "name": "電気ケトル <1.0L> & more", "price": )" +
             std::to_string(3100 - off) + R"(, "public": true},)";
    if (withSold)
        items += R"({"id": "sold", "name": "売れる 財布", "price": 4000, "public": true},)";
    items += R"({"id": "ask", "name": "税込表示の 帽子", "price": )" + std::to_string(5000 - off) +
             (run > 0 ? R"(, "priceHtml": "¥<br>{price}（税込）")" : "") + R"(, "public": true},)";
    items += R"({"id": "twoline", "name": "二行の 名前", "nameHtml": "二行の<br>名前", "price": )" +
             std::to_string(3800 - off) + R"(, "public": true}])";
    return items;
}

// Where the screenshots go, kept after the test to be looked at.
std::string outputDir() {
    const std::string dir = ZELKORA_BINARY_DIR "/test-output/report";
    fs::create_directories(dir);
    return dir;
}

TEST_F(ReportProgram, ReportOfTwoRealRunsOpensInChromium) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::parse(shopData(true, 0)).as_array()));
    auto first = this->run({}, 120s);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The item is sold: the shop reloads without it, at the prices the first run left.
    writeItems(json::parse(shopData(false, 1)).as_array());
    market().reset();
    auto second = this->run({}, 120s);
    ASSERT_EQ(second.status, 0) << second.out << second.err;

    const std::string logDir = workDir() + "/ZelkoraLog";
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(logDir)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) {
        return *pricelog::parseLogName(a) < *pricelog::parseLogName(b);
    });
    ASSERT_EQ(files.size(), 4u);
    const std::string t1 = pricelog::parseLogName(files[0])->iso();
    const std::string t4 = pricelog::parseLogName(files[3])->iso();

    auto run = runReport({logDir});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\n価格ログ 4 件: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("警告"), std::string::npos) << run.out;  // written just now
    EXPECT_NE(
        run.out.find("\n出品中 3 件、合計 11,400 円。うち下限 3,000 円以下が 1 件\n出品終了 1 件"
                     "（以前の価格ログにあり、最新の価格ログにない商品）\n価格を読み取れなかった"
                     "商品 1 件（" +
                     pricelog::parseLogName(files[3])->iso().replace(10, 1, " ") +
                     " の価格ログに価格取得失敗の行があり、"),
        std::string::npos)
        << run.out;

    const std::string csv = readFile(logDir + "/report.csv");
    const std::string t2 = pricelog::parseLogName(files[1])->iso();
    // The price that the second run's price logs could not read: the item is listed, at the price
    // of the first run's second file as far as the report knows, with the error beside it.
    EXPECT_EQ(csv,
              "\xEF\xBB\xBFitem_id,name,first_seen,last_seen,first_price,last_price,lowest_price,"
              "observations,status,price_error\r\n"
              "coat,\"ウールのコート, グレー \"\"L\"\"\"," +
                  t1 + "," + t4 +
                  ",5000,4800,4800,4,listed,\r\n"
                  "kettle,電気ケトル <1.0L> & more," +
                  t1 + "," + t4 +
                  ",3100,3000,3000,4,at_floor,\r\n"
                  "sold,売れる 財布," +
                  t1 + "," + t2 +
                  ",4000,3900,3900,2,gone,\r\n"
                  "ask,税込表示の 帽子," +
                  t1 + "," + t2 +
                  ",5000,4900,4900,2,listed,\"not an integer: \"\"4800（税込）\"\"\"\r\n"
                  "twoline,\"二行の\n名前\"," +
                  t1 + "," + t4 + ",3800,3600,3600,4,listed,\r\n");

    // The page in Chromium: no console error, every item once, the gone one in its section, and a
    // point per price log file.
    auto tab = newWindow();
    ASSERT_FALSE(tab->open());
    std::mutex mutex;
    std::vector<std::string> problems;
    auto listener = tab->listen([&](const session::Event& e) {
        std::lock_guard lock(mutex);
        if (e.method == "Runtime.exceptionThrown" ||
            (e.method == "Runtime.consoleAPICalled" &&
             e.params.at("type").as_string() == "error") ||
            (e.method == "Log.entryAdded" &&
             e.params.at("entry").at("level").as_string() == "error"))
            problems.push_back(json::serialize(e.params));
    });
    ASSERT_TRUE(tab->execute("Log.enable").ok());
    ASSERT_TRUE(tab->execute("Runtime.enable").ok());

    std::string facts;
    ASSERT_FALSE(session::run(*tab, {session::navigate("file://" + logDir + "/report.html"),
                                     session::evaluate(R"js(JSON.stringify({
            listed: [...document.querySelectorAll('#listed tbody tr')].map(r => ({
                name: r.querySelector('.name').textContent,
                id: r.querySelector('.id').textContent,
                points: r.querySelector('.spark polyline').points.numberOfItems})),
            gone: [...document.querySelectorAll('#gone tbody tr')].map(r => ({
                name: r.querySelector('.name').textContent,
                cells: [...r.querySelectorAll('td')].slice(1, 3).map(c => c.textContent),
                points: r.querySelector('.spark polyline').points.numberOfItems})),
            unread: [...document.querySelectorAll('#unread tbody tr')].map(r => ({
                name: r.querySelector('.name').textContent,
                cells: [...r.querySelectorAll('td')].slice(1, 3).map(c => c.textContent)})),
            lang: document.documentElement.lang,
            count: document.querySelector('#chart-count polyline').points.numberOfItems,
            total: document.querySelector('#chart-total polyline').points.numberOfItems,
            scripts: document.scripts.length,
            external: [...document.querySelectorAll('[src],link[href]')].length}))js",
                                                       facts)}));
    const json::value f = json::parse(facts);
    EXPECT_EQ(f.at("listed"), json::parse(R"([
        {"name": "ウールのコート, グレー \"L\"", "id": "coat", "points": 4},
        {"name": "電気ケトル <1.0L> & more", "id": "kettle", "points": 4},
        {"name": "二行の\n名前", "id": "twoline", "points": 4}])"))
        << facts;
    const std::string goneAt = pricelog::parseLogName(files[1])->iso().substr(0, 16);
    EXPECT_EQ(f.at("gone"),
              json::parse(R"([{"name": "売れる 財布", "cells": ["¥3,900", ")" +
                          goneAt.substr(0, 10) + " " + goneAt.substr(11) + R"("], "points": 2}])"))
        << facts;
    EXPECT_EQ(f.at("unread"), json::parse(R"([{"name": "税込表示の 帽子",
        "cells": ["not an integer: \"4800（税込）\"", "¥4,900"]}])"))
        << facts;
    EXPECT_EQ(f.at("lang"), "ja");
    EXPECT_EQ(f.at("count").as_int64(), 4);
    EXPECT_EQ(f.at("total").as_int64(), 4);
    EXPECT_EQ(f.at("scripts").as_int64(), 0);
    EXPECT_EQ(f.at("external").as_int64(), 0);

    // Screenshots of the whole page, at a desktop and at a phone's width.
    const std::string out = outputDir();
    for (const auto& [name, width, mobile] :
         {std::tuple{"report-two-runs-desktop.png", 1024, false},
          std::tuple{"report-two-runs-phone.png", 390, true}}) {
        const auto err = saveScreenshot(*tab, width, mobile, out + "/" + name);
        ASSERT_FALSE(err) << err->message();
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(problems.empty()) << problems.front();
    }
    // The listener does see an error on this page: one made on purpose arrives.
    std::int64_t one = 0;
    ASSERT_FALSE(session::run(*tab, {session::evaluate("console.error('probe'), 1", one)}));
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return !problems.empty();
    };
    for (int i = 0; i < 100 && !seen(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(seen());

    // A third run finds the shop empty: one warning at the top of the page and one more line in
    // the summary, with what the run before found.
    writeItems({});
    market().reset();
    auto third = this->run({}, 120s);
    ASSERT_EQ(third.status, 0) << third.out << third.err;
    run = runReport({logDir});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\n警告: 最新の価格ログ（"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("）では商品が 1 件も見つかりませんでした。その前の価格ログ（" +
                           pricelog::parseLogName(files[3])->iso().replace(10, 1, " ") +
                           "）では 3 件が出品中でした。まだ出品中の商品があるなら、出品中の商品"
                           "一覧を読み取れなかったということです\n"),
              std::string::npos)
        << run.out;
    std::string warning;
    ASSERT_FALSE(session::run(
        *tab, {session::navigate("file://" + logDir + "/report.html"),
               session::evaluate("document.querySelector('main > h1 + #empty-log').textContent",
                                 warning)}));
    EXPECT_EQ(warning.rfind("最新の価格ログでは商品が 1 件も見つかりませんでした。", 0), 0u)
        << warning;
    tab->release();
}

}  // namespace
}  // namespace zelkora::testing
