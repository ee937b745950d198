// Whole runs of the tool against real headless Chromium and the demo marketplace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "support/e2e.hpp"
#include "support/shop_run.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

class Run : public ShopTest {};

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
        line("refused", "革のショルダーバッグ ブラウン"),
        line("dup", "二度表示される 折りたたみ傘"),
        line("dup", "二度表示される 折りたたみ傘"),
    };
}

std::map<std::string, json::object> itemsById(const json::value& state) {
    std::map<std::string, json::object> items;
    for (auto& v : state.at("items").as_array()) items[std::string(v.at("id").as_string())] = v.as_object();
    return items;
}

TEST_F(Run, SignedInRunLowersEveryPriceAndLogsBeforeAndAfter) {
    ASSERT_NO_FATAL_FAILURE(openShop(DemoOptions{}));
    const auto before = browser().targets();
    auto run = this->run({}, 240s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::string o = market().origin() + "/sell/edit/";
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
        "Processing " + o + "refused", "商品 refused の価格を 4800 → 4700 に値引きします", "商品 refused の価格変更完了",
        "Processing " + o + "dup", "商品 dup の価格を 4000 → 3900 に値引きします", "商品 dup の価格変更完了",
        "Processing " + o + "dup", "商品 dup の価格を 3900 → 3800 に値引きします", "商品 dup の価格変更完了",
        "出品中の商品一覧からログファイル作成開始",
        "出品中の商品一覧からログファイル作成終了",
    };
    EXPECT_EQ(run.outLines(), want) << run.err;

    // The run log on standard error: the top page, the listings page, the sign-in check, the
    // parse failure of the discount pass (after the first price log file was closed), the prompt
    // of the refused item's page that held unsaved input when the next item was opened, and, after
    // the second price log pass, the refused item's price that the shop did not take.
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 7u) << run.err;
    EXPECT_EQ(log[0], "Page title: Zelkora - 中古品マーケット (demo)");
    EXPECT_EQ(log[1], "Page title: 出品した商品 - Zelkora (demo)");
    EXPECT_EQ(log[2], "現在のドメイン: 127.0.0.1");
    EXPECT_EQ(log[3], "商品 comma の価格取得失敗: not an integer: \"4,500\"");
    EXPECT_EQ(log[4], "商品 dup の処理中に、ページ " + o +
                          "refused がダイアログ「ページを離れる確認（beforeunload）」を開きました → "
                          "ページを離れました（保存していない入力は破棄されます）");
    EXPECT_EQ(log[5],
              "商品 refused の価格は 4700 円になるはずですが、一覧ページでは 4800 円です。"
              "保存されなかった可能性があるため、編集ページで確認してください");
    // Then the count of every turn: dup twice, m3000 saved again at the floor and m2500 below it,
    // the private item, the price that is not a number.
    EXPECT_EQ(log[6],
              "値引き終了: 価格を変更した商品 10 件（うち一覧ページで新しい価格を確かめられなかった商"
              "品 1 件）、そのままの商品 2 件、スキップした商品 1 件、処理できなかった商品 1 件");

    // The marketplace saved exactly what was announced, with real clicks.
    auto items = itemsById(market().state());
    const std::map<std::string, std::vector<std::string>> saves = {
        {"m5000", {"4900"}}, {"m3101", {"3001"}}, {"m3100", {"3000"}}, {"m3050", {"3000"}},
        {"m3000", {"3000"}}, {"m2500", {}},       {"hidden", {}},      {"comma", {}},
        {"blank", {"4400"}}, {"twoline", {"3700"}}, {"yen", {"3100"}}, {"dup", {"3900", "3800"}},
        {"full1", {}},       {"refused", {}},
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
    auto files = priceLogs(workDir());
    ASSERT_EQ(files.size(), 2u);
    static const std::regex name(R"(\d{14}(-\d+)?\.log)");
    for (auto& f : files) EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
    EXPECT_EQ(priceLines(files[0]),
              expectedPriceLines({{"m5000", 5000}, {"m3101", 3101}, {"m3100", 3100}, {"m3050", 3050},
                                  {"m3000", 3000}, {"m2500", 2500}, {"hidden", 4200}, {"comma", 4500},
                                  {"blank", 4500}, {"twoline", 3800}, {"yen", 3200}, {"refused", 4800},
                                  {"dup", 4000}}));
    EXPECT_EQ(priceLines(files[1]),
              expectedPriceLines({{"m5000", 4900}, {"m3101", 3001}, {"m3100", 3000}, {"m3050", 3000},
                                  {"m3000", 3000}, {"m2500", 2500}, {"hidden", 4200}, {"comma", 4500},
                                  {"blank", 4400}, {"twoline", 3700}, {"yen", 3100}, {"refused", 4800},
                                  {"dup", 3800}}));

    // The window the run opened is closed; the browser and its own tab are still there.
    EXPECT_EQ(browser().targetsOnce(before), before);
}

TEST_F(Run, UsesAndClosesATabAlreadyOnTheTopPage) {
    ASSERT_NO_FATAL_FAILURE(openShop(DemoOptions{}));
    auto opened = httpRequest("PUT", browser().port(), "/json/new?" + market().origin() + "/");
    ASSERT_TRUE(opened.ok() && opened->status == 200) << (opened.ok() ? opened->body : opened.error().message());
    const std::string tabID(json::parse(opened->body).at("id").as_string());
    // Let the tab finish loading the top page so the target list shows its address.
    for (int i = 0; i < 100; ++i) {
        auto t = browser().targets();
        if (std::any_of(t.begin(), t.end(), [&](auto& p) { return p.first == tabID && p.second == market().origin() + "/"; })) break;
        std::this_thread::sleep_for(50ms);
    }
    auto before = browser().targets();
    market().setSignedOut(true);  // a short run: it ends at the sign-in check
    auto run = this->run({}, 120s);
    EXPECT_EQ(run.status, 0) << run.err;
    before.erase(std::remove_if(before.begin(), before.end(), [&](auto& p) { return p.first == tabID; }), before.end());
    EXPECT_EQ(browser().targetsOnce(before), before)
        << "the run's tab must be the top-page tab, and closed";
}

TEST_F(Run, APageDialogAndARefusedSaveCostNoOtherItemAndAreTold) {
    // Items before and after an edit page that opens a notice while it loads, and one whose save
    // the shop refuses, leaving the form filled in and guarded by a "leave this page?" prompt.
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{
                  json::object{{"id", "a1"}, {"name", "一つ目"}, {"price", 5000}},
                  json::object{{"id", "notice"},
                               {"name", "お知らせの出る商品"},
                               {"price", 4000},
                               {"editAlert", "本日 2:00〜4:00 はメンテナンスです\n"}},
                  json::object{{"id", "a2"}, {"name", "三つ目"}, {"price", 3600}},
                  json::object{{"id", "refused"},
                               {"name", "保存できない商品"},
                               {"price", 4500},
                               {"refuseSave", "価格を変更できませんでした"}},
                  json::object{{"id", "a3"}, {"name", "五つ目"}, {"price", 3500}},
              }));
    const auto before = browser().targets();
    auto run = this->run({}, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::printf("five items with a notice and a refused save: %lld ms\n",
                static_cast<long long>(run.elapsed.count()));

    // Every item went through its steps; the shop took every price but the refused one.
    for (const char* id : {"a1", "notice", "a2", "refused", "a3"}) {
        const auto lines = run.outLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "商品 " + std::string(id) + " の価格変更完了"),
                  lines.end())
            << id;
    }
    auto items = itemsById(market().state());
    const std::map<std::string, std::int64_t> prices{
        {"a1", 4900}, {"notice", 3900}, {"a2", 3500}, {"refused", 4500}, {"a3", 3400}};
    for (const auto& [id, price] : prices) EXPECT_EQ(items.at(id).at("price").as_int64(), price) << id;

    // Each dialog has its line, the refused price its line after the second price log pass, and
    // no step waited out its bound.
    const std::string o = market().origin() + "/sell/edit/";
    const auto log = run.logMessages();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Page title: Zelkora - 中古品マーケット (demo)",
                       "Page title: 出品した商品 - Zelkora (demo)",
                       "現在のドメイン: 127.0.0.1",
                       "商品 notice の処理中に、ページ " + o +
                           "notice がダイアログ「お知らせ（alert）」を開きました: \"本日 "
                           "2:00〜4:00 はメンテナンスです\\n\" → OK で閉じました",
                       "商品 a3 の処理中に、ページ " + o +
                           "refused がダイアログ「ページを離れる確認（beforeunload）」を開きました → "
                           "ページを離れました（保存していない入力は破棄されます）",
                       "商品 refused の価格は 4400 円になるはずですが、一覧ページでは 4500 円です。"
                       "保存されなかった可能性があるため、編集ページで確認してください",
                       // The pass's count: the refused save was pressed like the others, and
                       // the listings page did not show it.
                       "値引き終了: 価格を変更した商品 5 件（うち一覧ページで新しい価格を確かめ"
                       "られなかった商品 1 件）、そのままの商品 0 件、スキップした商品 0 件、処理"
                       "できなかった商品 0 件",
                   }))
        << run.err;
    EXPECT_EQ(run.err.find("timed out"), std::string::npos) << run.err;

    // The run's tab is closed.
    EXPECT_EQ(browser().targetsOnce(before), before);
}

TEST_F(Run, AReactEditFormThatReRendersSavesExactlyTheAnnouncedPrice) {
    // React edit forms that re-render every few milliseconds put back a value written by script;
    // the locked one also ignores every typed key. A plain form sits among them.
    auto react = [](const char* id, int price, const char* form = "react") {
        return json::object{{"id", id}, {"name", std::string("商品 ") + id}, {"price", price},
                            {"editForm", form}};
    };
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{
                                    react("r1", 5000),
                                    react("r2", 3050),
                                    json::object{{"id", "plain"}, {"name", "普通の商品"}, {"price", 4000}},
                                    react("locked", 4500, "react-locked"),
                                    react("r3", 12345),
                                }));
    auto run = this->run({}, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // Every save holds exactly the announced price; the locked form is never saved.
    auto items = itemsById(market().state());
    const std::map<std::string, std::vector<std::string>> saves = {
        {"r1", {"4900"}}, {"r2", {"3000"}}, {"plain", {"3900"}}, {"locked", {}}, {"r3", {"12245"}}};
    for (auto& [id, values] : saves) {
        std::vector<std::string> got;
        for (auto& save : items.at(id).at("saves").as_array()) got.emplace_back(save.at("value").as_string());
        EXPECT_EQ(got, values) << id;
    }
    const auto lines = run.outLines();
    for (const char* id : {"r1", "r2", "plain", "r3"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), "商品 " + std::string(id) + " の価格変更完了"), lines.end()) << id;
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "商品 locked の価格変更完了"), lines.end());
    const auto log = run.logMessages();
    EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
              (std::vector<std::string>{"商品 locked の価格欄に 4400 を入力できなかったため保存しませんでした"
                                        "（価格欄の値: \"4500\"）",
                                        "値引き終了: 価格を変更した商品 4 件、そのままの商品 0 件、"
                                        "スキップした商品 0 件、処理できなかった商品 1 件"}))
        << run.err;
}

// One listed item whose label carries a script of the listings page.
json::array itemWithScript(const std::string& script) {
    return {json::object{{"id", "x1"},
                         {"name", "商品 x1"},
                         {"price", 4000},
                         {"public", true},
                         {"nameHtml", "商品 x1<script>" + script + "</script>"}}};
}

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 that notes when its first connection comes in: a page script's beacon
// marks the moment it sends the tab away.
class Beacon {
  public:
    Beacon() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "beacon: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);  // ends when the destructor shuts it
            if (c < 0) return;
            arrival_.store(Clock::now().time_since_epoch().count());
            ::close(c);
        });
    }
    ~Beacon() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::optional<Clock::time_point> arrival() const {
        const auto at = arrival_.load();
        if (at == 0) return std::nullopt;
        return Clock::time_point(Clock::duration(at));
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<Clock::rep> arrival_{0};
    std::thread thread_;
};

// Runs the tool and measures the time from the redirect, as `redirected` tells it when asked
// again and again, to the moment the run log asks the seller to sign in.
struct WatchedRun {
    ToolRun run;
    std::optional<std::chrono::milliseconds> redirectToLine;
};

WatchedRun runWatchingForSignin(
    const Env& env, const std::string& work,
    const std::function<std::optional<Clock::time_point>()>& redirected) {
    WatchedRun watched;
    TempDir io;
    SpawnOptions options;
    options.env = env;
    options.stdoutPath = io.path() + "/stdout";
    options.stderrPath = io.path() + "/stderr";
    options.workingDir = work;
    ChildProcess tool;
    const auto start = Clock::now();
    if (auto err = tool.start(toolPath(), {}, options)) {
        ADD_FAILURE() << err->message();
        return watched;
    }
    std::optional<Clock::time_point> redirect, asked;
    for (const auto deadline = start + 120s; tool.running() && Clock::now() < deadline;) {
        if (!redirect) redirect = redirected();
        if (!asked && readFile(options.stderrPath).find("未ログインのためログインしてください") !=
                          std::string::npos)
            asked = Clock::now();
        std::this_thread::sleep_for(5ms);
    }
    if (!redirect) redirect = redirected();
    watched.run.status = tool.waitExit(5s);
    if (watched.run.status == -1) tool.terminate();
    watched.run.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    watched.run.out = readFile(options.stdoutPath);
    watched.run.err = readFile(options.stderrPath);
    if (redirect && asked)
        watched.redirectToLine =
            std::chrono::duration_cast<std::chrono::milliseconds>(*asked - *redirect);
    return watched;
}

TEST_F(Run, SignedOutSellerIsAskedToSignIn) {
    struct Case {
        const char* what;
        bool byScript;  // else the server sends the tab to the sign-in host
    };
    const std::vector<Case> cases{
        {"the server sends the tab to the sign-in host", false},
        {"a script of the listings page sends the tab there after the load", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Beacon beacon;
        if (c.byScript) {
            // The list never shows; half a second after the load a script moves the tab on, and
            // says when.
            ASSERT_NO_FATAL_FAILURE(openShop(
                itemWithScript("document.currentScript.closest('ul').remove();"
                               "addEventListener('load', function () { setTimeout(function () {"
                               " navigator.sendBeacon('http://127.0.0.1:" +
                               std::to_string(beacon.port()) +
                               "/');"
                               " location.replace('http://localhost:' + location.port + '/signin');"
                               " }, 500); });")));
        } else {
            DemoOptions options;
            options.signedOut = true;
            ASSERT_NO_FATAL_FAILURE(openShop(options));
        }
        const auto before = browser().targets();
        TempDir work;
        const std::string signinPage =
            "http://localhost:" + std::to_string(market().port()) + "/signin";
        // The redirect: the script's beacon, or the tab showing the sign-in page.
        auto redirected = [&]() -> std::optional<Clock::time_point> {
            if (c.byScript) return beacon.arrival();
            for (const auto& [id, url] : browser().targets())
                if (url.rfind(signinPage, 0) == 0) return Clock::now();
            return std::nullopt;
        };
        auto watched = runWatchingForSignin(env(), work.path(), redirected);
        const auto& run = watched.run;
        EXPECT_EQ(run.status, 0) << run.err;
        const auto log = run.logMessages();
        ASSERT_FALSE(log.empty());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], "未ログインのためログインしてください") << run.err;
        EXPECT_EQ(log.back(),
                  "ログインは zelkora-discount --sign-in で開くタブでできます。ログインしてから、"
                  "もう一度 zelkora-discount を実行してください");
        EXPECT_NE(std::find(log.begin(), log.end(), "現在のドメイン: localhost"), log.end())
            << run.err;
        // The listings collection ended before its title line: its address check was not reached.
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("Page title: ", 0) == 0; }),
            1)
            << run.err;
        EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
        EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));
        // The run's tab, closed while the sign-in page may still be loading, is gone.
        EXPECT_EQ(browser().targetsOnce(before), before);
        // The waits for the list end on the redirect, not at their 30 s bound. A beacon sent
        // just before the page leaves may be lost; the whole run then shows it.
        if (watched.redirectToLine) {
            std::cout << "[ figures  ] " << c.what << ": sign-in request "
                      << watched.redirectToLine->count() << " ms after the redirect; ";
            EXPECT_LT(*watched.redirectToLine, 10s);
        } else {
            std::cout << "[ figures  ] " << c.what << ": the redirect was not seen; ";
        }
        std::cout << "whole run " << run.elapsed.count() << " ms\n";
        EXPECT_LT(run.elapsed, 25s) << "the waits for the list ran to their 30 s bound";
    }
}

// The listings page changes its own address while it loads, or leaves one that the sign-in check
// cannot parse.
TEST_F(Run, ListingsAddressThatDiffersAfterTheLoad) {
    struct Case {
        const char* what;
        std::string newAddress;  // given to history.replaceState while the page loads
        std::string error;       // the sign-in check's error; empty when the run goes on
    };
    const std::vector<Case> cases{
        {"a trailing slash", "/mypage/listings/", ""},
        {"a query", "/mypage/listings?page=1", ""},
        {"a fragment that cannot be parsed", "#%zz",
         "invalid percent escape \"%zz\" in the fragment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(openShop(
            itemWithScript("history.replaceState(null, '', '" + c.newAddress + "');")));
        const auto before = browser().targets();
        TempDir work;
        auto run = runTool(work.path(), env(), 120s);
        // A run that could not read the list has failed; one that stopped at the sign-in check's
        // error has not got that far.
        EXPECT_EQ(run.status, c.error.empty() ? 1 : 0) << run.err;
        const auto log = run.logMessages();
        const std::string topTitle = "Page title: Zelkora - 中古品マーケット (demo)";
        if (!c.error.empty()) {
            // The error end: the line, the end actions (the tab is closed), nothing after it.
            const std::string address = market().origin() + "/mypage/listings" + c.newAddress;
            EXPECT_EQ(log, (std::vector<std::string>{
                               topTitle, "エラー: parse \"" + address + "\": " + c.error}))
                << run.err;
            EXPECT_EQ(run.outLines(), std::vector<std::string>{"App Version: 1.0.0"});
            EXPECT_FALSE(fs::exists(work.path() + "/ZelkoraLog"));
            EXPECT_EQ(browser().targetsOnce(before), before);
            continue;
        }
        // An empty list: the run says that it found no item and goes on (the list showed, so the
        // price log passes look at it again), both price log passes find nothing of it to write,
        // no edit page is visited, and the run ends with exit status 1.
        EXPECT_EQ(log, (std::vector<std::string>{
                           topTitle, "現在のドメイン: 127.0.0.1",
                           "出品中の商品一覧（" + market().origin() +
                               "/mypage/listings）を読み取れなかったため、商品が見つかりませんで"
                               "した。価格は変更しません"}))
            << run.err;
        EXPECT_EQ(run.outLines(), (std::vector<std::string>{
                                      "App Version: 1.0.0",
                                      "出品中の商品一覧からログファイル作成開始",
                                      "出品中の商品一覧からログファイル作成終了",
                                      "出品中の商品一覧からログファイル作成開始",
                                      "出品中の商品一覧からログファイル作成終了",
                                  }));
        auto files = priceLogs(work.path());
        ASSERT_EQ(files.size(), 2u);
        for (const auto& f : files) EXPECT_EQ(priceLines(f), std::vector<std::string>{}) << f;
        auto items = itemsById(market().state());
        EXPECT_TRUE(items.at("x1").at("saves").as_array().empty());
        EXPECT_EQ(browser().targetsOnce(before), before);
    }
}

TEST_F(Run, StartsTheBrowserItselfAndKillsItAtTheEnd) {
    ASSERT_NO_FATAL_FAILURE(openShop(DemoOptions{}));
    TempDir profile, data;
    makeProfileFolderIn(data.path());
    const auto port = freePort();
    auto run = runTool(workDir(), {{"ZELKORA_ORIGIN", market().origin()},
                                     {"ZELKORA_SIGNIN_HOST", "localhost"},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(port)},
                                     {"XDG_DATA_HOME", data.path()},
                                     {"ZELKORA_CHROME", ZELKORA_SOURCE_DIR "/tests/e2e/chromium_wrapper.sh"},
                                     {"WRAP_PROFILE", profile.path()}},
                       240s);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto log = run.logMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "Chrome process started...");
    EXPECT_EQ(log[1], "Chrome is ready to accept DevTools Protocol connections.");
    EXPECT_EQ(priceLogs(workDir()).size(), 2u) << run.out;
    // No browser left behind.
    const auto left = processesLeftWith(profile.path());
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes left";
}

TEST_F(Run, UnreachableOriginIsFatal) {
    auto run = runTool(workDir(), {{"ZELKORA_ORIGIN", "http://127.0.0.1:" + std::to_string(freePort())},
                                     {"ZELKORA_DEBUG_PORT", std::to_string(browser().port())},
                                     {"ZELKORA_CHROME", "/nonexistent"}},
                       120s);
    EXPECT_EQ(run.status, 1);
    const auto log = run.logMessages();
    ASSERT_EQ(log.size(), 1u) << run.err;
    EXPECT_EQ(log[0], "Failed to run the step list: page load error net::ERR_CONNECTION_REFUSED");
    EXPECT_FALSE(fs::exists(workDir() + "/ZelkoraLog"));
}

}  // namespace
}  // namespace zelkora::testing
