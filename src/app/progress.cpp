/*
 * Keeps one process-wide progress snapshot behind a mutex, which the pass functions update and
 * snapshot() copies out whole. statusText and whereText only format such a copy, so they take no
 * lock. StatusLine's ticker thread reads a fresh copy every 250 ms and redraws or hides the
 * terminal line until its destructor stops and joins the thread.
 */
#include "app/progress.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelkora::app::progress {

namespace {

struct State {
    std::mutex mutex;
    Snapshot now;  // beginRun() sets the run's start
};

// A function-local static, so the pass functions and the ticker thread all share the same State.
State& state() {
    static State s;
    return s;
}

// "0:07", "12:34", "1:02:03".
std::string clockText(Clock::duration d) {
    const auto total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // For example, 3723 seconds gives h=1, m=2, s=3, which prints as "1:02:03".
    const auto h = total / 3600, m = total / 60 % 60, s = total % 60;
    auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(s)
                 : std::to_string(m) + ":" + two(s);
}

}  // namespace

void beginRun() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.now = Snapshot{};
    s.now.runStart = Clock::now();
}

void beginPass(std::string label) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.now.label = std::move(label);
    s.now.passStart = Clock::now();
    s.now.total.reset();
    s.now.done = 0;
}

void setTotal(std::size_t total) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.now.total = total;
}

void itemDone() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.now.done;
    s.now.lastDone = Clock::now();
}

void endPass() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.now.label.clear();
}

Snapshot snapshot() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.now;
}

std::string statusText(const Snapshot& s, Clock::time_point now) {
    if (s.label.empty()) return {};
    std::string text = s.label;
    if (s.total) {
        // Shows the item under way, capped at the total: with 3 of 3 done it reads 3/3, not 4/3.
        const std::size_t current = std::min(s.done + 1, *s.total);
        text += " " + std::to_string(current) + "/" + std::to_string(*s.total) + " 件目";
    }
    text += " | 経過 " + clockText(now - s.runStart);
    if (s.total && s.done > 0 && s.done <= *s.total) {
        // For example, with passStart at t0, lastDone at t0+20s, 2 done and 5 in total: 10 s per
        // item, so lastDone + 30 s − now is left, floored at zero below.
        const auto perItem = (s.lastDone - s.passStart) / static_cast<long>(s.done);
        const auto left = s.lastDone + perItem * static_cast<long>(*s.total - s.done) - now;
        text += " | 残り 約" + clockText(std::max(left, Clock::duration::zero()));
    }
    return text;
}

std::string whereText(const Snapshot& s) {
    if (s.label.empty()) return "商品の処理前";
    if (!s.total) return s.label + ": 開始直後";
    return s.label + ": " + std::to_string(*s.total) + " 件中 " + std::to_string(s.done) +
           " 件を処理済み";
}

struct StatusLine::Ticker {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        // The predicate ends the loop once stop is set; otherwise each 250 ms timeout redraws.
        // Only the ticker's mutex is held here, and snapshot() takes the state mutex separately.
        while (!cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop; })) {
            const std::string text = statusText(snapshot(), Clock::now());
            if (text.empty())
                console::hideStatus();
            else
                console::showStatus(text);
        }
    }
};

StatusLine::StatusLine(console::StatusMode mode) {
    if (mode == console::StatusMode::Off) return;
    console::setStatusMode(mode);
    ticker_ = std::make_unique<Ticker>();
    // The raw pointer stays valid because the destructor joins the thread before ticker_ frees the
    // Ticker.
    ticker_->thread = std::thread([t = ticker_.get()] { t->run(); });
}

StatusLine::~StatusLine() {
    if (!ticker_) return;
    {
        std::lock_guard lock(ticker_->mutex);
        // Setting stop under the mutex means the waiting predicate cannot miss it between its
        // check and its sleep.
        ticker_->stop = true;
    }
    ticker_->cv.notify_all();
    ticker_->thread.join();
    console::setStatusMode(console::StatusMode::Off);  // erases it
}

}  // namespace zelkora::app::progress
