// How far the run has got: the pass under way and how many of its items are done. It feeds the
// status line on a terminal and the line that says where an interrupted run stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/console.hpp"

namespace zelkora::app::progress {

using Clock = std::chrono::steady_clock;

// The run begins: its elapsed time counts from now.
void beginRun();

// A pass begins under `label`; its item count is not known yet.
void beginPass(std::string label);
// The number of items of the pass under way.
void setTotal(std::size_t total);
// One more item of the pass under way is done.
void itemDone();
// No pass is under way any more.
void endPass();

struct Snapshot {
    Clock::time_point runStart;  // when the run began
    std::string label;           // the pass under way; empty when none is
    Clock::time_point passStart;
    std::optional<std::size_t> total;
    std::size_t done = 0;
    Clock::time_point lastDone;  // when the latest item was done
};
Snapshot snapshot();

// The status line: the pass, the item under way of all, the run's elapsed time and the estimated
// time left of the pass (once an item is done: the items left at the pace of the items done,
// counting down while an item is under way). Empty when no pass is under way.
std::string statusText(const Snapshot& s, Clock::time_point now);

// Where the run stands, for the interruption line: "値引き: 50 件中 2 件を処理済み".
std::string whereText(const Snapshot& s);

// Keeps the status line on the terminal up to date while it lives, redrawing it at most four
// times a second; with the mode Off it does nothing and starts no thread. It erases the line when
// it goes.
class StatusLine {
  public:
    explicit StatusLine(console::StatusMode mode);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

  private:
    struct Ticker;
    std::unique_ptr<Ticker> ticker_;
};

}  // namespace zelkora::app::progress
