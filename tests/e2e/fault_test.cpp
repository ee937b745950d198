// Fault injection against real headless Chromium and the demo marketplace: a browser that dies in
// the middle of the discount pass, hostile page content, a large shop, file-system faults and many
// runs in a row. Every row shares one harness: a browser, a shop with a data file made by the row,
// the tool as a child process, and the checks that no price log and no save is lost or invented.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/market.hpp"
#include "support/e2e.hpp"
#include "support/shop_run.hpp"
#include "support/tool_run.hpp"

namespace zelkora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// ---- Output helpers ------------------------------------------------------------------------

// The entries of a run log text without their date and time prefix; an entry whose message holds
// a line break spans several lines.
std::vector<std::string> logEntries(const std::string& text) {
    static const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> entries;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        if (line.size() >= 20 && std::regex_match(line.substr(0, 20), prefix))
            entries.push_back(line.substr(20));
        else if (!entries.empty())
            entries.back() += "\n" + line;
        else
            entries.push_back(line);
        begin = end + 1;
    }
    return entries;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

std::string priceLine(const std::string& id, const std::string& name, std::int64_t price) {
    return "商品 " + id + "：商品名「" + name + "」 現在価格（Before）=" + std::to_string(price) +
           "円";
}

// Every save the shop recorded must have been announced on standard output for that item, with
// the announced price, in order; every completion line must have its save. `demoID` maps the
// tool's item ID to the shop's (they differ when a link's address spells the ID otherwise).
void expectOnlyAnnouncedSaves(
    const std::vector<std::string>& out, const json::value& state,
    const std::function<std::string(const std::string&)>& demoID = [](const std::string& id) {
        return id;
    }) {
    static const std::regex announced(R"(商品 (.*) の価格を (-?\d+) → (\d+) に値引きします)");
    static const std::regex completed(R"(商品 (.*) の価格変更完了)");
    std::map<std::string, std::vector<std::string>> announcedValues;
    std::map<std::string, std::size_t> completions;
    for (const auto& line : out) {
        std::smatch m;
        if (std::regex_match(line, m, announced)) announcedValues[demoID(m[1])].push_back(m[3]);
        if (std::regex_match(line, m, completed)) ++completions[demoID(m[1])];
    }
    ASSERT_TRUE(state.is_object());
    for (const auto& v : state.at("items").as_array()) {
        const std::string id(v.at("id").as_string());
        std::vector<std::string> saves;
        for (const auto& s : v.at("saves").as_array()) {
            saves.emplace_back(s.at("value").as_string());
            EXPECT_TRUE(s.at("trusted").as_bool()) << id;
        }
        const auto& want = announcedValues[id];
        ASSERT_LE(saves.size(), want.size()) << id << ": a save without its announcement";
        EXPECT_TRUE(std::equal(saves.begin(), saves.end(), want.begin()))
            << id << ": saved values differ from the announced ones";
        EXPECT_GE(saves.size(), completions[id]) << id << ": a completion line without its save";
    }
}

// ---- Processes -----------------------------------------------------------------------------

std::size_t openFds(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A tmpfs mounted on a folder for the life of the object.
class Mount {
  public:
    // Empty with errno when the machine refuses the mount.
    static std::optional<Mount> tmpfs(const std::string& dir, unsigned long flags,
                                      const std::string& options) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0)
            return std::nullopt;
        return Mount(dir);
    }
    Mount(Mount&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
    Mount& operator=(Mount&& other) noexcept {
        if (this != &other) {
            unmount();
            dir_ = std::exchange(other.dir_, {});
        }
        return *this;
    }
    ~Mount() { unmount(); }

  private:
    explicit Mount(std::string dir) : dir_(std::move(dir)) {}
    void unmount() {
        if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
        dir_.clear();
    }
    std::string dir_;
};

// Runs in `dir` for the life of the object, then back where it was.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string& dir) : previous_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDir() {
        std::error_code ec;
        fs::current_path(previous_, ec);
    }

  private:
    fs::path previous_;
};

// ---- The harness ---------------------------------------------------------------------------

class RunFault : public ShopTest {
  protected:
    // A shop of `n` generated items.
    void openGenerated(std::size_t n) {
        DemoOptions options;
        options.generate = n;
        openShop(options);
    }
    std::string editURL(const std::string& id) const {
        return market().origin() + "/sell/edit/" + id;
    }
};

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

// ---- 1. The browser dies in the middle of the discount pass ---------------------------------

TEST_F(RunFault, BrowserKilledDuringDiscountEndsTheRunAtOnceAndKeepsTheFirstPriceLog) {
    constexpr int kItems = 30;
    json::array items;
    std::vector<std::string> ids;
    for (int i = 1; i <= kItems; ++i) {
        ids.push_back("k" + std::to_string(i));
        items.push_back(item(ids.back(), 5000 + i));
    }
    ASSERT_NO_FATAL_FAILURE(openShop(items));
    TempDir work;
    WatchedTool tool;
    ASSERT_EQ(tool.start(work.path(), env()), std::nullopt);

    // Two edit pages are done and the third has begun; 28 items are to come.
    ASSERT_TRUE(tool.waitForLine("Processing " + editURL("k3"), 180s)) << tool.out() << tool.err();
    killBrowser();
    const auto killed = Clock::now();
    const int status = tool.waitExit(60s);
    const auto afterKill =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
    // A failure, not a success: the run did not do what it was for.
    ASSERT_EQ(status, 1) << tool.out() << tool.err();
    std::cout << "[ figures  ] run ended " << afterKill.count()
              << " ms after the browser was killed\n";
    EXPECT_LT(afterKill, 10s) << "the items left would take a minute";

    const auto out = splitLines(tool.out());
    const auto log = logEntries(tool.err());
    // One line says what happened and how far the run got; no item after the third had a turn,
    // and none has a line of its own.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "ブラウザが使えなくなったため中断しました: the browser closed the connection（値引"
              "き: 30 件中 2 件を処理済み）")
        << tool.err();
    for (const auto& line : log)
        EXPECT_EQ(line.find("context canceled"), std::string::npos) << line;
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(count(out, "Processing " + editURL(ids[i])), i < 3 ? 1u : 0u) << ids[i];
    EXPECT_TRUE(contains(out, "商品 k2 の価格変更完了")) << tool.out();
    // No second price log pass.
    EXPECT_EQ(count(out, "出品中の商品一覧からログファイル作成開始"), 1u);

    // The first price log file is whole, and ends with a line feed.
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> want;
    for (int i = 1; i <= kItems; ++i)
        want.push_back(priceLine(ids[i - 1], "商品 " + ids[i - 1], 5000 + i));
    const std::string first = readFile(files[0].string());
    EXPECT_EQ(logEntries(first), want);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), '\n');

    expectOnlyAnnouncedSaves(out, market().state());
}

// ---- 5. Hostile page content ---------------------------------------------------------------

struct HostileCase {
    std::string what;
    json::object item;               // as the shop's data file holds it
    std::string toolID;              // the item ID as the tool reads it from the link
    std::string priceLog;            // the entry of the first price log file; empty: none
    std::vector<std::string> out;    // standard output after the item's "Processing" line
    std::string runLog;              // the discount pass's run log line; empty: none
    std::vector<std::string> saves;  // what the shop recorded for the item
    bool runLogPrefixOnly = false;   // `runLog` is only the line's beginning
};

TEST_F(RunFault, HostilePageContentGetsTheRulesLineAndChangesOnlyAnnouncedPrices) {
    const std::string longName = [] {
        std::string s;
        while (s.size() < 100 * 1024) s += "長い名前";
        return s;
    }();
    auto with = [](json::object o,
                   std::initializer_list<std::pair<const char*, std::string>> fields) {
        for (const auto& [k, v] : fields) o[k] = std::string_view(v);
        return o;
    };
    const std::string off = " would lead away from its edit page";
    const std::vector<HostileCase> cases = {
        {"control characters in a name",
         with(item("ctlname", 5000), {{"name", "制御\u0001文字\u001b[31m赤\u007f"}}),
         "ctlname",
         priceLine("ctlname", "制御\u0001文字\u001b[31m赤\u007f", 5000),
         {"商品 ctlname の価格を 5000 → 4900 に値引きします", "商品 ctlname の価格変更完了"},
         "",
         {"4900"}},
        {"control characters in the prices",
         with(item("ctlprice", 5000),
              {{"priceHtml", "{price}\u0007"}, {"editValue", "{digits}\u0007"}}),
         "ctlprice",
         "商品 ctlprice の価格取得失敗: not an integer: \"5000\\a\"",
         {},
         "商品 ctlprice の価格取得失敗: not an integer: \"5000\\a\"",
         {}},
        {"a 100 KB name",
         with(item("longname", 4000), {{"name", longName}}),
         "longname",
         priceLine("longname", longName, 4000),
         {"商品 longname の価格を 4000 → 3900 に値引きします", "商品 longname の価格変更完了"},
         "",
         {"3900"}},
        {"a 30-digit price input",
         with(item("big30", 4000), {{"editValue", "123456789012345678901234567890"}}),
         "big30",
         priceLine("big30", "商品 big30", 4000),
         {},
         "商品 big30 の価格取得失敗: integer out of range: \"123456789012345678901234567890\"",
         {}},
        {"a negative price input",
         with(item("neg", 4000), {{"editValue", "-100"}}),
         "neg",
         priceLine("neg", "商品 neg", 4000),
         {"商品 neg の価格 -100 は下限 3000 を下回るため据え置きます"},
         "",
         {}},
        {"a price input with a plus sign",
         with(item("plus", 4500), {{"editValue", "+{digits}"}}),
         "plus",
         priceLine("plus", "商品 plus", 4500),
         {"商品 plus の価格を 4500 → 4400 に値引きします", "商品 plus の価格変更完了"},
         "",
         {"4400"}},
        {"full-width digits",
         with(item("wide", 4500), {{"editValue", "０４５００"}}),
         "wide",
         priceLine("wide", "商品 wide", 4500),
         {},
         "商品 wide の価格取得失敗: not an integer: \"０４５００\"",
         {}},
        {"an edit page with the activate button and a price that is not a number",
         [] {
             json::object o = item("hiddennan", 4000);
             o["public"] = false;
             o["editValue"] = "価格未定";
             return o;
         }(),
         "hiddennan",
         priceLine("hiddennan", "商品 hiddennan", 4000),
         {"商品 hiddennan は非公開のためスキップします"},
         "",
         {}},
        {"a percent-encoded link",
         with(item("pct", 4000), {{"href", "/item/pc%74"}}),
         "pc%74",
         priceLine("pc%74", "商品 pct", 4000),
         {"商品 pc%74 の価格を 4000 → 3900 に値引きします", "商品 pc%74 の価格変更完了"},
         "",
         {"3900"}},
        {"a link with a broken percent escape",
         with(item("badpct", 4000), {{"href", "/item/bad%zz"}}),
         "bad%zz",
         priceLine("bad%zz", "商品 badpct", 4000),
         {},
         "商品 bad%zz の処理中にエラー発生: ",
         {},
         true},
        {"a link with a query",
         with(item("qry", 4000), {{"href", "/item/qry?x=1"}}),
         "qry?x=1",
         priceLine("qry?x=1", "商品 qry", 4000),
         {"商品 qry?x=1 の価格を 4000 → 3900 に値引きします", "商品 qry?x=1 の価格変更完了"},
         "",
         {"3900"}},
        {"a link with a fragment",
         with(item("frg", 4000), {{"href", "/item/frg#top"}}),
         "frg#top",
         priceLine("frg#top", "商品 frg", 4000),
         {"商品 frg#top の価格を 4000 → 3900 に値引きします", "商品 frg#top の価格変更完了"},
         "",
         {"3900"}},
        {"a link leading to another item's edit page",
         with(item("dotdot", 4000), {{"href", "/item/x/../victim"}}),
         "x/../victim",
         priceLine("x/../victim", "商品 dotdot", 4000),
         {},
         "商品 x/../victim の処理中にエラー発生: item ID \"x/../victim\"" + off,
         {}},
        {"the same with encoded dots",
         with(item("dot2e", 4000), {{"href", "/item/x/%2E%2e/victim"}}),
         "x/%2E%2e/victim",
         priceLine("x/%2E%2e/victim", "商品 dot2e", 4000),
         {},
         "商品 x/%2E%2e/victim の処理中にエラー発生: item ID \"x/%2E%2e/victim\"" + off,
         {}},
        // Listed by a full address, which the tool does not take: only reachable by the two above.
        {"the item the dots lead to",
         with(item("victim", 4000), {{"href", "http://127.0.0.1/item/victim"}}),
         "",
         "",
         {},
         "",
         {}},
    };
    json::array items;
    for (const auto& c : cases) items.push_back(c.item);
    ASSERT_NO_FATAL_FAILURE(openShop(items));
    TempDir work;
    const auto run = runTool(work.path(), env(), 280s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto out = splitLines(run.out);
    const auto log = logEntries(run.err);
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 2u);
    const auto firstLog = logEntries(readFile(files[0].string()));
    std::map<std::string, std::string> demoIDs;
    for (const auto& c : cases) demoIDs[c.toolID] = std::string(c.item.at("id").as_string());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.priceLog.empty()) {
            EXPECT_EQ(count(firstLog, c.priceLog), 1u);
        }
        if (c.toolID.empty()) continue;
        // The item's standard output: what follows its "Processing" line up to the next one.
        auto at = std::find(out.begin(), out.end(), "Processing " + editURL(c.toolID));
        ASSERT_NE(at, out.end());
        auto end = std::find_if(at + 1, out.end(), [](const std::string& l) {
            return l.rfind("Processing ", 0) == 0 || l.rfind("出品中の", 0) == 0;
        });
        EXPECT_EQ(std::vector<std::string>(at + 1, end), c.out);
        const std::string errorPrefix = "商品 " + c.toolID + " の";
        std::vector<std::string> itemLog;
        for (const auto& l : log)
            if (l.rfind(errorPrefix, 0) == 0) itemLog.push_back(l);
        if (c.runLog.empty()) {
            EXPECT_EQ(itemLog, std::vector<std::string>{});
        } else {
            ASSERT_EQ(itemLog.size(), 1u) << run.err;
            if (c.runLogPrefixOnly)
                EXPECT_EQ(itemLog[0].rfind(c.runLog, 0), 0u) << itemLog[0];
            else
                EXPECT_EQ(itemLog[0], c.runLog);
        }
    }
    // Nothing saved but what was announced, on the item the announcement named.
    const auto state = market().state();
    expectOnlyAnnouncedSaves(out, state, [&](const std::string& id) { return demoIDs.at(id); });
    for (const auto& v : state.at("items").as_array()) {
        const std::string id(v.at("id").as_string());
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const HostileCase& c) {
            return c.item.at("id").as_string() == id;
        });
        std::vector<std::string> saves;
        for (const auto& s : v.at("saves").as_array())
            saves.emplace_back(s.at("value").as_string());
        EXPECT_EQ(saves, c->saves) << id;
    }
}

// ---- Text cut inside a character ------------------------------------------------------------

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past U+10FFFF).
bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n;
        char32_t c;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b >> 5) == 0x6) {
            n = 2, c = b & 0x1F;
        } else if ((b >> 4) == 0xE) {
            n = 3, c = b & 0x0F;
        } else if ((b >> 3) == 0x1E) {
            n = 4, c = b & 0x07;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(text[i + k]);
            if ((t >> 6) != 0x2) return false;
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Page scripts shorten item names the way pages do, by UTF-16 code units, and cut an emoji in
// half: the browser then reports a lone surrogate. Each lone half becomes U+FFFD; every item is
// still edited and every file stays valid UTF-8.
TEST_F(RunFault, NamesCutInsideACharacterKeepTheRunGoing) {
    auto named = [](const std::string& id, std::int64_t price, const std::string& jsText) {
        json::object o = item(id, price);
        o["nameHtml"] =
            "<span>仮の名前</span><script>document.currentScript.parentNode"
            ".textContent = \"" +
            jsText + "\";</script>";
        return o;
    };
    const std::string fffd = "\uFFFD";
    const json::array items{
        named("cuthigh", 5000, "革のバッグ \\ud83d"),
        named("cutlow", 4500, "\\udc5c 革のバッグ"),
        named("emoji", 4000, "革のバッグ \\ud83d\\udc5c"),
    };
    ASSERT_NO_FATAL_FAILURE(openShop(items));
    TempDir work;
    const auto run = runTool(work.path(), env(), 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const auto out = splitLines(run.out);
    for (const char* id : {"cuthigh", "cutlow", "emoji"})
        EXPECT_TRUE(contains(out, std::string("商品 ") + id + " の価格変更完了")) << run.out;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 2u);
    const auto names = std::vector<std::pair<std::string, std::string>>{
        {"cuthigh", "革のバッグ " + fffd},
        {"cutlow", fffd + " 革のバッグ"},
        {"emoji", "革のバッグ \U0001F45C"},
    };
    const std::vector<std::vector<std::int64_t>> prices{{5000, 4500, 4000}, {4900, 4400, 3900}};
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(files[f].string());
        const std::string text = readFile(files[f].string());
        EXPECT_TRUE(validUtf8(text)) << text;
        std::vector<std::string> want;
        for (std::size_t i = 0; i < names.size(); ++i)
            want.push_back(priceLine(names[i].first, names[i].second, prices[f][i]));
        EXPECT_EQ(logEntries(text), want);
    }
    EXPECT_TRUE(validUtf8(run.out));
    EXPECT_TRUE(validUtf8(run.err));
    expectOnlyAnnouncedSaves(out, market().state());
}

// ---- 6. A large shop -----------------------------------------------------------------------

TEST_F(RunFault, LargeShopPriceLogHoldsEveryItemWhole) {
    constexpr int kItems = 2000;
    ASSERT_NO_FATAL_FAILURE(openGenerated(kItems));
    config::Settings settings;
    settings.origin = market().origin();
    settings.signinHost = "localhost";
    settings.debugPort = browser().port();
    std::vector<std::string> ids;
    for (int i = 1; i <= kItems; ++i) ids.push_back("g" + std::to_string(i));

    TempDir work;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    MaybeError result;
    {
        auto context = app::getContext(settings, "");
        WorkingDir in(work.path());
        result = app::logPrice(*context.ctx, settings, ids);
        context.cancel2();
        context.cancel1();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::getrusage(RUSAGE_SELF, &after);
    std::cout << "[ figures  ] " << kItems << " items: price log pass " << elapsed.count()
              << " ms; peak RSS of the test process " << before.ru_maxrss << " KiB before, "
              << after.ru_maxrss << " KiB after\n";
    ASSERT_EQ(result, std::nullopt) << result->message();

    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0].string());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the last line is whole";
    std::vector<std::string> want;
    for (int i = 1; i <= kItems; ++i)
        want.push_back(
            priceLine("g" + std::to_string(i), "生成された商品 " + std::to_string(i), 2999 + i));
    EXPECT_EQ(logEntries(text), want);
}

// ---- 7. File-system faults -----------------------------------------------------------------

struct FileSystemCase {
    std::string what;
    // Prepares `work` before the run; a text to skip the case with when the machine cannot.
    std::function<std::string(const std::string& work, std::optional<Mount>& mount)> setup;
    std::string failure;  // how the run log's line ends: the step, the file and the reason
    bool priceLinesOnStandardError;
    // What the folder holds after the run (the files made by `setup`, untouched).
    std::function<void(const std::string& work)> check;
};

// The first price log is the run's only record of the prices before it: when it cannot be
// written, nothing is changed, and nothing that the pass read is lost.
TEST_F(RunFault, FileSystemFaultsOfTheFirstPriceLogChangeNoPriceAndLoseNothing) {
    const std::vector<FileSystemCase> cases = {
        {"ZelkoraLog is a file",
         [](const std::string& work, std::optional<Mount>&) {
             std::ofstream(work + "/ZelkoraLog") << "not a folder\n";
             return std::string();
         },
         "mkdir ZelkoraLog: Not a directory", false,
         [](const std::string& work) {
             EXPECT_EQ(readFile(work + "/ZelkoraLog"), "not a folder\n");
         }},
        {"the folder is read-only",
         [](const std::string& work, std::optional<Mount>& mount) {
             fs::create_directory(work + "/ZelkoraLog");
             mount = Mount::tmpfs(work + "/ZelkoraLog", MS_RDONLY, "size=64k");
             return mount ? std::string() : std::string("mount refused: ") + std::strerror(errno);
         },
         R"(open ZelkoraLog/\d{14}(-\d+)?\.log: Read-only file system)", false,
         [](const std::string& work) { EXPECT_TRUE(fs::is_empty(work + "/ZelkoraLog")); }},
        {"no file can be made",
         [](const std::string& work, std::optional<Mount>& mount) {
             fs::create_directory(work + "/ZelkoraLog");
             mount = Mount::tmpfs(work + "/ZelkoraLog", 0, "size=64k,nr_inodes=1");
             return mount ? std::string() : std::string("mount refused: ") + std::strerror(errno);
         },
         R"(open ZelkoraLog/\d{14}(-\d+)?\.log: No space left on device)", false,
         [](const std::string& work) { EXPECT_TRUE(fs::is_empty(work + "/ZelkoraLog")); }},
        {"the disk is full",
         [](const std::string& work, std::optional<Mount>& mount) {
             fs::create_directory(work + "/ZelkoraLog");
             mount = Mount::tmpfs(work + "/ZelkoraLog", 0, "size=64k");
             if (!mount) return std::string("mount refused: ") + std::strerror(errno);
             std::FILE* filler = std::fopen((work + "/ZelkoraLog/filler").c_str(), "w");
             if (!filler) return std::string("cannot fill the disk");
             const std::string block(4096, 'x');
             for (int i = 0;
                  i < 64 && std::fwrite(block.data(), 1, block.size(), filler) == block.size();
                  ++i) {
             }
             std::fclose(filler);
             return std::string();
         },
         R"(write ZelkoraLog/\d{14}(-\d+)?\.log: No space left on device)", true,
         [](const std::string& work) {
             // The filler and the file the first pass could make, empty; no second pass ran.
             const auto files = priceLogs(work);
             ASSERT_EQ(files.size(), 2u);
             EXPECT_EQ(fs::file_size(files[0]), 0u);
             EXPECT_EQ(files[1].filename(), "filler");
         }},
    };
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("f1", 5000)}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        market().reset();
        TempDir work;
        std::optional<Mount> mount;  // unmounted before `work` goes
        if (const std::string skip = c.setup(work.path(), mount); !skip.empty()) {
            std::cout << "[ skipped  ] " << c.what << ": " << skip << "\n";
            continue;
        }
        const auto run = runTool(work.path(), env(), 120s);
        ASSERT_EQ(run.status, 1) << run.out << run.err;

        // No edit page is opened, and no second pass runs.
        EXPECT_EQ(splitLines(run.out),
                  (std::vector<std::string>{"App Version: 1.0.0",
                                            "出品中の商品一覧からログファイル作成開始"}));
        EXPECT_EQ(market().state().at("editPageRequests").to_number<std::int64_t>(), 0);
        auto log = logEntries(run.err);
        ASSERT_GE(log.size(), 4u) << run.err;
        log.erase(log.begin(), log.begin() + 3);  // the two page titles and the sign-in check
        // One line says why and that nothing was changed.
        const std::string line =
            "値引き前の価格ログファイルを書き込めなかったため、値引きを行いませんでした（元の価格の"
            "記録がないまま価格は変えません）。価格は何も変更していません: ";
        ASSERT_TRUE(log.back().starts_with(line)) << run.err;
        EXPECT_TRUE(std::regex_match(log.back().substr(line.size()), std::regex(c.failure)))
            << log.back();
        log.pop_back();
        // A price line that did not reach its file is on standard error instead.
        EXPECT_EQ(log, c.priceLinesOnStandardError
                           ? std::vector<std::string>{priceLine("f1", "商品 f1", 5000)}
                           : std::vector<std::string>())
            << run.err;
        expectOnlyAnnouncedSaves(splitLines(run.out), market().state());
        c.check(work.path());
    }
}

// Room for the first price log alone: the prices are changed, and the second price log, which
// cannot be written, is one line that the new prices could not be checked, not one per item.
TEST_F(RunFault, ASecondPriceLogThatCannotBeWrittenIsOneLineNotOnePerItem) {
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("f1", 5000), item("f2", 4000)}));
    TempDir work;
    fs::create_directory(work.path() + "/ZelkoraLog");
    // One page: the first file's few lines fit, the second file gets nothing.
    auto mount = Mount::tmpfs(work.path() + "/ZelkoraLog", 0, "size=4k");
    if (!mount) GTEST_SKIP() << "mount refused: " << std::strerror(errno);
    const auto run = runTool(work.path(), env(), 120s);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    const auto out = splitLines(run.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), "商品 f1 の価格変更完了"), 1) << run.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), "商品 f2 の価格変更完了"), 1) << run.out;
    expectOnlyAnnouncedSaves(out, market().state());
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(logEntries(readFile(files[0].string())),
              (std::vector<std::string>{priceLine("f1", "商品 f1", 5000),
                                        priceLine("f2", "商品 f2", 4000)}));
    EXPECT_EQ(fs::file_size(files[1]), 0u);
    auto log = logEntries(run.err);
    ASSERT_GE(log.size(), 5u) << run.err;
    // The second pass's lines, kept on standard error, then the one line and the count.
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end() - 2),
              (std::vector<std::string>{priceLine("f1", "商品 f1", 4900),
                                        priceLine("f2", "商品 f2", 3900)}));
    EXPECT_TRUE(std::regex_match(
        log[log.size() - 2],
        std::regex("値引き後の価格ログファイルを書き込めなかったため、新しい価格が一覧ページに出"
                   "ているかを確かめられませんでした: write ZelkoraLog/\\d{14}\\.log: No space "
                   "left on device")))
        << run.err;
    EXPECT_EQ(log.back(),
              "値引き終了: 価格を変更した商品 2 件、そのままの商品 0 件、スキップした商品 0 件、"
              "処理できなかった商品 0 件");
}

// ---- 8. Many runs in a row -----------------------------------------------------------------

TEST_F(RunFault, TwentyRunsInARowLeaveNothingBehind) {
    constexpr int kRuns = 20;
    ASSERT_NO_FATAL_FAILURE(openShop(json::array{item("s1", 9000)}));
    TempDir work;
    struct Counts {
        std::size_t tabs, browserProcesses, shopFds;
    };
    auto counts = [&] {
        return Counts{browser().targets().size(), liveProcessesInGroup(browser().pid()),
                      openFds(market().pid())};
    };
    // Nothing more than `limit`: the same tabs, and no more browser processes or shop fds. The
    // count after the first run may still hold that run's closing renderer, so fewer is fine.
    auto within = [](const Counts& now, const Counts& limit) {
        return now.tabs == limit.tabs && now.browserProcesses <= limit.browserProcesses &&
               now.shopFds <= limit.shopFds;
    };
    // Settles: a closed tab's renderer and the browser's idle connections take a moment to go.
    auto settle = [&](const Counts& limit) {
        Counts now = counts();
        for (auto deadline = Clock::now() + 15s; !within(now, limit) && Clock::now() < deadline;
             now = counts())
            std::this_thread::sleep_for(200ms);
        return now;
    };
    // The first run is the baseline: it makes the browser start the shop's renderer and its
    // utility processes, and leaves the browser's pool of idle keep-alive connections to the shop.
    // Runs after it must leave nothing more behind.
    const Counts before = counts();
    Counts warm{};
    std::int64_t price = 9000;
    for (int i = 1; i <= kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const auto run = runTool(work.path(), env(), 120s);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(splitLines(run.out),
                  (std::vector<std::string>{
                      "App Version: 1.0.0", "出品中の商品一覧からログファイル作成開始",
                      "出品中の商品一覧からログファイル作成終了", "Processing " + editURL("s1"),
                      "商品 s1 の価格を " + std::to_string(price) + " → " +
                          std::to_string(price - 100) + " に値引きします",
                      "商品 s1 の価格変更完了", "出品中の商品一覧からログファイル作成開始",
                      "出品中の商品一覧からログファイル作成終了"}));
        EXPECT_EQ(logEntries(run.err),
                  (std::vector<std::string>{"Page title: Zelkora - 中古品マーケット (demo)",
                                            "Page title: 出品した商品 - Zelkora (demo)",
                                            "現在のドメイン: 127.0.0.1",
                                            "値引き終了: 価格を変更した商品 1 件、そのままの商品 0 "
                                            "件、スキップした商品 0 件、処理できなかった商品 0 件"}));
        const auto files = priceLogs(work.path());
        ASSERT_EQ(files.size(), std::size_t(2 * i));
        EXPECT_EQ(logEntries(readFile(files[2 * i - 2].string())),
                  (std::vector<std::string>{priceLine("s1", "商品 s1", price)}));
        EXPECT_EQ(logEntries(readFile(files[2 * i - 1].string())),
                  (std::vector<std::string>{priceLine("s1", "商品 s1", price - 100)}));
        price -= 100;
        if (i == 1) warm = counts();
    }
    const Counts after = settle(warm);
    std::cout << "[ figures  ] " << kRuns << " runs: page tabs " << before.tabs << " / "
              << warm.tabs << " / " << after.tabs << ", browser processes "
              << before.browserProcesses << " / " << warm.browserProcesses << " / "
              << after.browserProcesses << ", shop fds " << before.shopFds << " / " << warm.shopFds
              << " / " << after.shopFds << " (before the first run / after it / after the last)\n";
    EXPECT_EQ(warm.tabs, before.tabs) << "a run leaves its tab open";
    EXPECT_EQ(after.tabs, before.tabs);
    EXPECT_LE(after.browserProcesses, warm.browserProcesses) << "browser processes left behind";
    EXPECT_LE(after.shopFds, warm.shopFds) << "connections to the shop left behind";
}

}  // namespace
}  // namespace zelkora::testing
