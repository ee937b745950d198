// The seller's controls, end to end against headless Chromium and the demo marketplace: a preview
// run, an own floor and step, a clean stop on SIGINT and SIGTERM, and the status line on a
// terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

// Run log lines without their date and time prefix; other lines as they are.
std::vector<std::string> withoutStamps(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(std::regex_replace(l, stamp, ""));
    return out;
}

std::string priceLine(const std::string& id, std::int64_t price) {
    return "商品 " + id + "：商品名「商品 " + id + "」 現在価格（Before）=" +
           std::to_string(price) + "円";
}

json::object item(const std::string& id, std::int64_t price) {
    return {{"id", id}, {"name", "商品 " + id}, {"price", price}, {"public", true}};
}

class SellerControls : public ShopTest {
  protected:
    // A browser is started when the test first asks for it.
    void open(const json::array& items, bool /*withBrowser*/ = true) { openShop(items); }
    void openGenerated(std::size_t n) {
        DemoOptions options;
        options.generate = n;
        openShop(options);
    }
    std::string processing(const std::string& id) const {
        return "Processing " + market().origin() + "/sell/edit/" + id;
    }
};

// ---- Preview, and an own floor and step ----------------------------------------------------

TEST_F(SellerControls, PreviewChangesNothingThenTheRunUsesTheOwnFloorAndStep) {
    ASSERT_NO_FATAL_FAILURE(open(json::array{item("a", 5000), item("b", 4100), item("c", 3900),
                                             item("d", 4000)}));
    const Env floorAndStep = {{"ZELKORA_MIN_PRICE", "4000"}, {"ZELKORA_PRICE_STEP", "250"}};
    Env preview = floorAndStep;
    preview.emplace_back("ZELKORA_DRY_RUN", "1");
    const std::string below = "商品 c の価格 3900 は下限 4000 を下回るため据え置きます";

    TempDir work;
    const auto dry = runTool(work.path(), env(preview), 120s);
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.outLines(),
              (std::vector<std::string>{
                  "App Version: 1.0.0",
                  "出品中の商品一覧からログファイル作成開始",
                  "出品中の商品一覧からログファイル作成終了",
                  processing("a"),
                  "商品 a の価格は 5000 → 4750 になります（プレビュー: 変更しません）",
                  processing("b"),
                  "商品 b の価格は 4100 → 4000 になります（プレビュー: 変更しません）",
                  processing("c"),
                  below,
                  processing("d"),
                  "商品 d の価格は 4000 のまま変わりません（プレビュー）",
              }));
    const auto dryLog = dry.logMessages();
    ASSERT_FALSE(dryLog.empty());
    EXPECT_EQ(dryLog.back(), "プレビュー終了: 価格が変わる商品は 2 件です（何も変更していません）");
    // One price log file, which says first of all that it is a preview's.
    const auto dryFiles = priceLogs(work.path());
    ASSERT_EQ(dryFiles.size(), 1u);
    EXPECT_EQ(withoutStamps(splitLines(readFile(dryFiles[0].string()))),
              (std::vector<std::string>{"プレビュー（ZELKORA_DRY_RUN=1）: 価格は変更しません",
                                        priceLine("a", 5000), priceLine("b", 4100),
                                        priceLine("c", 3900), priceLine("d", 4000)}));
    // Nothing was typed, focused or clicked on any edit page, and nothing saved.
    for (const auto& [id, r] : recorded(market().state())) {
        EXPECT_EQ(r.saves, std::vector<std::string>{}) << id;
        EXPECT_EQ(r.inputs, 0u) << id;
    }
    EXPECT_LT(dry.elapsed, 20s) << "no pause of an edit";

    // The real run with the same floor and step.
    fs::remove_all(work.path() + "/ZelkoraLog");
    const auto run = runTool(work.path(), env(floorAndStep), 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto out = run.outLines();
    for (const std::string line :
         {"商品 a の価格を 5000 → 4750 に値引きします", "商品 b の価格を 4100 → 4000 に値引きします",
          "商品 d の価格を 4000 → 4000 に値引きします", below.c_str()})
        EXPECT_EQ(std::count(out.begin(), out.end(), line), 1) << line << "\n" << run.out;
    const auto shop = recorded(market().state());
    EXPECT_EQ(shop.at("a").saves, std::vector<std::string>{"4750"});
    EXPECT_EQ(shop.at("b").saves, std::vector<std::string>{"4000"});
    EXPECT_EQ(shop.at("c").saves, std::vector<std::string>{});
    EXPECT_EQ(shop.at("d").saves, std::vector<std::string>{"4000"});
    EXPECT_EQ(shop.at("c").inputs, 0u);
    EXPECT_GT(shop.at("a").inputs, 0u) << "the shop sees the input of a real edit";
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(withoutStamps(splitLines(readFile(files[1].string()))),
              (std::vector<std::string>{priceLine("a", 4750), priceLine("b", 4000),
                                        priceLine("c", 3900), priceLine("d", 4000)}));
}

// ---- A clean stop --------------------------------------------------------------------------

TEST_F(SellerControls, SigintDuringTheDiscountPassClosesTheTabAndChangesNothingMore) {
    json::array items;
    for (int i = 1; i <= 6; ++i) items.push_back(item("k" + std::to_string(i), 5000 + i));
    ASSERT_NO_FATAL_FAILURE(open(items));
    const auto tabsBefore = browser().targets();
    TempDir work;
    WatchedTool tool;
    ASSERT_EQ(tool.start(work.path(), env()), std::nullopt);
    // The first item is done and the second has begun.
    ASSERT_TRUE(tool.waitForLine(processing("k2"), 120s)) << tool.out() << tool.err();
    tool.signal(SIGINT);
    const auto signalled = Clock::now();
    const int status = tool.waitExit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    ASSERT_EQ(status, 130) << tool.out() << tool.err();
    std::cout << "[ figures  ] exit " << took.count() << " ms after SIGINT\n";
    // The release has a 1 s limit; the rest of the items would take two 1 s pauses each.
    EXPECT_LT(took, 5s);

    const auto out = splitLines(tool.out());
    EXPECT_EQ(out.back(), processing("k2")) << "nothing after the signal";
    const auto log = withoutStamps(splitLines(tool.err()));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SIGINT により中断しました（値引き: 6 件中 1 件を処理済み）") << tool.err();
    // Only the first item changed; the one under way was left unsaved, the rest untouched.
    const auto shop = recorded(market().state());
    EXPECT_EQ(shop.at("k1").saves, std::vector<std::string>{"4901"});
    for (int i = 2; i <= 6; ++i) {
        const std::string id = "k" + std::to_string(i);
        EXPECT_EQ(shop.at(id).saves, std::vector<std::string>{}) << id;
        if (i > 2) {
            EXPECT_EQ(shop.at(id).inputs, 0u) << id;
        }
    }
    // The first price log file is whole, and no second pass began.
    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 1u);
    std::vector<std::string> want;
    for (int i = 1; i <= 6; ++i) want.push_back(priceLine("k" + std::to_string(i), 5000 + i));
    EXPECT_EQ(withoutStamps(splitLines(readFile(files[0].string()))), want);
    // The run's tab is gone (the browser takes a moment to drop a closed tab from its list) and
    // the browser runs on.
    auto tabs = browser().targets();
    while (tabs != tabsBefore && Clock::now() < signalled + 5s) {
        std::this_thread::sleep_for(20ms);
        tabs = browser().targets();
    }
    std::cout << "[ figures  ] tab gone from the target list "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled)
                     .count()
              << " ms after SIGINT\n";
    EXPECT_EQ(tabs, tabsBefore);
    EXPECT_EQ(::kill(browser().pid(), 0), 0);
}

TEST_F(SellerControls, SigintRightAfterASaveAsksTheSellerToCheckThatItem) {
    ASSERT_NO_FATAL_FAILURE(open(json::array{item("v1", 5000), item("v2", 5000)}));
    TempDir work;
    WatchedTool tool;
    ASSERT_EQ(tool.start(work.path(), env()), std::nullopt);
    // The shop has the save: the run is between its press of the button and the end of the pause
    // after it (the browser may not even have acknowledged the press yet).
    ASSERT_TRUE(tool.waitUntil([&] { return !recorded(market().state()).at("v1").saves.empty(); },
                               120s))
        << tool.out() << tool.err();
    tool.signal(SIGINT);
    ASSERT_EQ(tool.waitExit(10s), 130) << tool.out() << tool.err();
    const auto out = splitLines(tool.out());
    EXPECT_EQ(out.back(), "商品 v1 の価格を 5000 → 4900 に値引きします") << "no completion line";
    const auto log = withoutStamps(splitLines(tool.err()));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              "商品 v1 は保存ボタンを押した直後に中断したため、価格が変わったかを出品ページで確認"
              "してください");
    EXPECT_EQ(log.back(), "SIGINT により中断しました（値引き: 2 件中 0 件を処理済み）");
    const auto shop = recorded(market().state());
    EXPECT_EQ(shop.at("v1").saves, std::vector<std::string>{"4900"});
    EXPECT_EQ(shop.at("v2").saves, std::vector<std::string>{});
}

TEST_F(SellerControls, SigintDuringTheFirstPriceLogPassEndsItsFileWithWholeLines) {
    constexpr int kItems = 400;
    ASSERT_NO_FATAL_FAILURE(openGenerated(kItems));
    TempDir work;
    WatchedTool tool;
    ASSERT_EQ(tool.start(work.path(), env()), std::nullopt);
    // A few lines are in the file, and the pass goes on.
    auto linesSoFar = [&] {
        const auto files = priceLogs(work.path());
        return files.empty() ? std::size_t(0) : splitLines(readFile(files[0].string())).size();
    };
    ASSERT_TRUE(tool.waitUntil([&] { return linesSoFar() >= 5; }, 120s)) << tool.err();
    tool.signal(SIGINT);
    ASSERT_EQ(tool.waitExit(10s), 130) << tool.out() << tool.err();

    const auto files = priceLogs(work.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string text = readFile(files[0].string());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = withoutStamps(splitLines(text));
    ASSERT_LT(lines.size(), std::size_t(kItems)) << "the pass was to be cut short";
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "商品 g" + std::to_string(i + 1) + "：商品名「生成された商品 " +
                                std::to_string(i + 1) + "」 現在価格（Before）=" +
                                std::to_string(3000 + i) + "円");
    EXPECT_EQ(splitLines(tool.out()),
              (std::vector<std::string>{"App Version: 1.0.0",
                                        "出品中の商品一覧からログファイル作成開始"}));
    const auto log = withoutStamps(splitLines(tool.err()));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SIGINT により中断しました（価格ログ（値引き前）: " +
                              std::to_string(kItems) + " 件中 " + std::to_string(lines.size()) +
                              " 件を処理済み）");
}

TEST_F(SellerControls, SigtermKillsTheBrowserThatTheRunStarted) {
    ASSERT_NO_FATAL_FAILURE(open(json::array{item("t1", 5000), item("t2", 5000)}, false));
    TempDir work, profile, data;
    makeProfileFolderIn(data.path());
    WatchedTool tool;
    ASSERT_EQ(tool.start(work.path(),
                         {{"ZELKORA_ORIGIN", market().origin()},
                          {"ZELKORA_SIGNIN_HOST", "localhost"},
                          {"ZELKORA_DEBUG_PORT", std::to_string(freePort())},
                          {"XDG_DATA_HOME", data.path()},
                          {"ZELKORA_CHROME", ZELKORA_SOURCE_DIR "/tests/e2e/chromium_wrapper.sh"},
                          {"WRAP_PROFILE", profile.path()}}),
              std::nullopt);
    ASSERT_TRUE(tool.waitForLine(processing("t1"), 120s)) << tool.out() << tool.err();
    ASSERT_FALSE(processesWith(profile.path()).empty());
    tool.signal(SIGTERM);
    ASSERT_EQ(tool.waitExit(10s), 143) << tool.out() << tool.err();
    const auto log = withoutStamps(splitLines(tool.err()));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SIGTERM により中断しました（値引き: 2 件中 0 件を処理済み）");
    const auto left = processesLeftWith(profile.path());
    EXPECT_TRUE(left.empty()) << left.size() << " browser processes left";
    EXPECT_EQ(recorded(market().state()).at("t1").saves, std::vector<std::string>{});
}

// ---- The status line on a terminal ---------------------------------------------------------

// The screen's text after `bytes` reached a terminal: a carriage return goes back to the line's
// start, "ESC [ K" clears to its end, colour codes show nothing, a line feed starts a new line.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            col = 0;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) ||
                                          bytes[end] == ';'))
                ++end;
            if (end < bytes.size() && bytes[end] == 'K') line.resize(std::min(line.size(), col));
            else if (end >= bytes.size() || bytes[end] != 'm')
                ADD_FAILURE() << "unexpected control sequence at " << i;
            i = end;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            ++col;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Runs the tool with standard output and standard error on a pseudo-terminal; what the terminal
// received.
std::string runOnTerminal(const std::string& workDir, const Env& env) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    ::ioctl(master, TIOCSWINSZ, &size);
    const std::string slavePath = ::ptsname(master);
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);  // keeps the terminal open
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    SpawnOptions options;
    options.env = env;
    options.stdoutPath = options.stderrPath = slavePath;
    options.workingDir = workDir;
    ChildProcess child;
    std::string bytes;
    if (auto err = child.start(toolPath(), {}, options)) {
        ADD_FAILURE() << err->message();
    } else {
        auto drain = [&] {
            char buf[4096];
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) bytes.append(buf, n);
        };
        const auto deadline = Clock::now() + 120s;
        while (child.running() && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 50);
            drain();
        }
        EXPECT_EQ(child.waitExit(0ms), 0);
        drain();
    }
    ::close(slave);
    ::close(master);
    return bytes;
}

TEST_F(SellerControls, StatusLineShowsOnATerminalAndLeavesTheOutputAsItWas) {
    ASSERT_NO_FATAL_FAILURE(open(json::array{item("s1", 5000), item("s2", 6000)}));
    TempDir work;
    // The same run with both streams in one file, for the order of their lines.
    market().reset();
    TempDir io;
    SpawnOptions options;
    options.env = env({{"TERM", "xterm"}});
    options.stdoutPath = options.stderrPath = io.path() + "/both";
    options.workingDir = work.path();
    ChildProcess redirected;
    ASSERT_EQ(redirected.start(toolPath(), {}, options), std::nullopt);
    ASSERT_EQ(redirected.waitExit(120s), 0);
    const std::string plain = readFile(io.path() + "/both");
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << "a file never sees the status line";
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    const auto want = withoutStamps(splitLines(plain));

    const struct {
        const char* what;
        Env env;
        bool status, colour;
    } cases[] = {
        {"a colour terminal", {{"TERM", "xterm"}}, true, true},
        {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true, false},
        {"TERM=dumb", {{"TERM", "dumb"}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        market().reset();
        const std::string bytes = runOnTerminal(work.path(), env(c.env));
        EXPECT_EQ(withoutStamps(screen(bytes)), want) << bytes;
        const bool status = bytes.find("値引き 1/2 件目 | 経過 ") != std::string::npos &&
                            bytes.find("\x1b[K") != std::string::npos;
        EXPECT_EQ(status, c.status) << bytes;
        EXPECT_EQ(bytes.find("\x1b[36m") != std::string::npos, c.colour) << bytes;
    }
}

}  // namespace
}  // namespace zelkora::testing
