// The terminal's status line, the progress it shows, and the stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/browser.hpp"
#include "app/progress.hpp"
#include "app/stop.hpp"
#include "common/console.hpp"
#include "support/e2e.hpp"

namespace zelkora {
namespace {

using namespace std::chrono_literals;
using console::StatusMode;

TEST(StatusLine, ShownOnlyOnATerminalThatCanRedrawInPlace) {
    const struct {
        bool terminal;
        const char* term;
        const char* noColor;
        StatusMode want;
    } cases[] = {
        {true, "xterm-256color", nullptr, StatusMode::Colour},
        {true, "xterm", "", StatusMode::Colour},  // NO_COLOR counts only when not empty
        {true, "xterm", "1", StatusMode::Plain},
        {true, "dumb", nullptr, StatusMode::Off},
        {true, "", nullptr, StatusMode::Off},
        {true, nullptr, nullptr, StatusMode::Off},
        {false, "xterm", nullptr, StatusMode::Off},  // a pipe or a file
        {false, "xterm", "1", StatusMode::Off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console::statusMode(c.terminal, c.term, c.noColor), c.want)
            << c.terminal << " " << (c.term ? c.term : "(unset)") << " "
            << (c.noColor ? c.noColor : "(unset)");
}

TEST(StatusLine, FitsTheTerminalWidthCountingWideCharactersTwice) {
    const struct {
        std::string text;
        std::size_t columns;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"値引き 3/50", 6, "値引き"},
        {"値引き 3/50", 5, "値引"},  // a wide character never half shown
        {"値引き", 0, ""},
        {"（プレビュー）", 4, "（プ"},  // full-width parentheses are wide too
        {"経過 0:07", 100, "経過 0:07"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(console::fitColumns(c.text, c.columns), c.want) << c.text << " " << c.columns;
}

// Standard error into a temporary file for the life of the object.
class CapturedStderr {
  public:
    CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() {
        std::fflush(stderr);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

  private:
    std::FILE* file_;
    int saved_;
};

TEST(StatusLine, ErasedBeforeEveryOrdinaryLineAndRedrawnOnlyWhenNeeded) {
    const struct {
        StatusMode mode;
        std::string want;
    } cases[] = {
        {StatusMode::Colour,
         "\r\x1b[36m値引き 1/2\x1b[0m\x1b[K"  // drawn
         "\r\x1b[K"                            // erased before the line
         "line\n"
         "\r\x1b[36m値引き 1/2\x1b[0m\x1b[K"  // drawn again: it was gone
         "\r\x1b[36m値引き 2/2\x1b[0m\x1b[K"  // replaced in place
         "\r\x1b[K"},
        {StatusMode::Plain,
         "\r値引き 1/2\x1b[K\r\x1b[Kline\n\r値引き 1/2\x1b[K\r値引き 2/2\x1b[K\r\x1b[K"},
        {StatusMode::Off, "line\n"},
    };
    for (const auto& c : cases) {
        CapturedStderr err;
        console::setStatusMode(c.mode);
        console::showStatus("値引き 1/2");
        console::showStatus("値引き 1/2");  // still on the screen as it is: nothing written
        console::write(stderr, "line\n");
        console::showStatus("値引き 1/2");
        console::showStatus("値引き 2/2");
        console::hideStatus();
        console::hideStatus();
        console::setStatusMode(StatusMode::Off);
        EXPECT_EQ(err.text(), c.want) << int(c.mode);
    }
}

TEST(Progress, StatusAndWhereTheRunStopped) {
    using app::progress::Clock;
    const Clock::time_point t0{};
    app::progress::Snapshot s;
    s.runStart = t0;
    EXPECT_EQ(app::progress::statusText(s, t0 + 5s), "");
    EXPECT_EQ(app::progress::whereText(s), "商品の処理前");

    s.label = "値引き";
    s.passStart = t0 + 10s;
    EXPECT_EQ(app::progress::statusText(s, t0 + 12s), "値引き | 経過 0:12");
    EXPECT_EQ(app::progress::whereText(s), "値引き: 開始直後");

    s.total = 500;
    EXPECT_EQ(app::progress::statusText(s, t0 + 12s), "値引き 1/500 件目 | 経過 0:12");
    s.done = 10;  // 25 s for 10 items: 490 more take 1225 s, counted down while one is under way
    s.lastDone = t0 + 35s;
    EXPECT_EQ(app::progress::statusText(s, t0 + 35s),
              "値引き 11/500 件目 | 経過 0:35 | 残り 約20:25");
    EXPECT_EQ(app::progress::statusText(s, t0 + 37s),
              "値引き 11/500 件目 | 経過 0:37 | 残り 約20:23");
    EXPECT_EQ(app::progress::whereText(s), "値引き: 500 件中 10 件を処理済み");
    s.done = 500;  // an estimate never goes below zero
    s.lastDone = t0 + 2h;
    EXPECT_EQ(app::progress::statusText(s, t0 + 2h + 3min + 4s),
              "値引き 500/500 件目 | 経過 2:03:04 | 残り 約0:00");

    s.total = 0;
    s.done = 0;
    EXPECT_EQ(app::progress::statusText(s, t0 + 12s), "値引き 0/0 件目 | 経過 0:12");
}

// The stop runs in a child process of its own: it changes how the whole process takes signals.
TEST(StopDeathTest, FirstSignalCancelsSecondEndsAtOnce) {
    EXPECT_EXIT(
        {
            app::installStopSignals();
            std::atomic<int> cancels{0};
            app::OnStop guard([&] { ++cancels; });
            ::kill(::getpid(), SIGTERM);
            for (int i = 0; i < 500 && cancels.load() == 0; ++i) std::this_thread::sleep_for(10ms);
            if (app::stopSignal() != SIGTERM || cancels.load() != 1) std::_Exit(1);
            ::kill(::getpid(), SIGINT);  // the second one ends the process
            std::this_thread::sleep_for(5s);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "");
}

// Once the run has reached its end, a first signal changes nothing (no stop, no cancellation) and
// a second ends the process with the run's own status.
TEST(StopDeathTest, AfterTheRunsEndSignalsKeepItsStatus) {
    EXPECT_EXIT(
        {
            app::installStopSignals();
            std::atomic<int> cancels{0};
            app::OnStop guard([&] { ++cancels; });
            if (!app::endRun(0)) std::_Exit(1);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(200ms);
            if (app::stopSignal() != 0 || cancels.load() != 0) std::_Exit(1);
            if (!app::endRun(0)) std::_Exit(1);  // marked once; a late signal is no stop
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(5s);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "");
    // A signal that came first: the run was stopped, whatever comes after.
    EXPECT_EXIT(
        {
            app::installStopSignals();
            ::kill(::getpid(), SIGTERM);
            for (int i = 0; i < 500 && app::stopSignal() == 0; ++i)
                std::this_thread::sleep_for(10ms);
            if (app::endRun(0) || app::stopSignal() != SIGTERM) std::_Exit(1);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(5s);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// The second signal ends the tool at once, but a browser that it started is killed first: never
// left running with the debugging port.
TEST(StopDeathTest, SecondSignalKillsTheStartedBrowserFirst) {
    testing::TempDir dir;
    const std::string pidFile = dir.path() + "/pid";
    EXPECT_EXIT(
        {
            app::installStopSignals(app::killStartedBrowsers);
            // It closes what it inherited beyond its standard streams (the death test's pipe
            // among them), so that only its own end is waited for here.
            auto browser = app::startBrowser(
                "/bin/bash", {"-c",
                              "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && "
                              "eval \"exec $n>&-\"; done; exec sleep 30"});
            if (!browser.ok()) std::_Exit(1);
            std::FILE* f = std::fopen(pidFile.c_str(), "w");
            std::fprintf(f, "%d\n", static_cast<int>(browser->pid()));
            std::fclose(f);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(100ms);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(5s);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    std::string pid = testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    pid.pop_back();  // the line feed
    // Gone, or a zombie that its new parent has not reaped yet.
    auto ended = [&] {
        const std::string stat = testing::readFile("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
    };
    for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended()) << "the started browser " << pid << " still runs";
    if (!ended()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace zelkora
