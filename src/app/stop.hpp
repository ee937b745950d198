// A clean stop on SIGHUP (a closed terminal), SIGINT and SIGTERM (on Windows: the console's Ctrl-C,
// Ctrl-Break and close, taken as SIGINT). The first signal asks the run to stop and cancels what
// it is waiting for; the run then takes its end actions. A second signal ends the process at once,
// after the last action it was given (the kill of a started browser). Once the run has reached its
// end, a signal no longer changes its exit status.
#pragma once

#include <functional>

#include "platform/platform.hpp"

namespace zelkora::session {
class Session;
}

namespace zelkora::app {

#ifndef _WIN32
using platform::stopSignalSet;
#endif

// Starts watching for the stop signals (platform::watchStopSignals). Call once, first thing in
// main, before any other thread starts: on POSIX it blocks them in the calling thread and so in
// every thread started after it. Without it the signals keep their default action. `beforeExit` runs on the signal thread
// when a second signal ends the process; it must be quick and must not wait for the run.
void installStopSignals(std::function<void()> beforeExit = {});

// The first stop signal that came before the run reached its end; 0 while none did.
int stopSignal();
// A stop signal's name as the lines give it: "SIGHUP", "SIGINT", "SIGTERM".
const char* signalName(int sig);
inline bool stopRequested() {
    return stopSignal() != 0;
}

// The run has reached its end with `status`: a signal from now on does not change it (and a
// second one ends the process with it). False when a stop signal came first: the run was stopped.
bool endRun(int status);

// True when the run must start nothing more: a stop signal came, or the session ended on its own
// (the connection to the browser was lost, or the run's tab was closed, detached or crashed).
bool runCut(const session::Session& ctx);

// While it lives, the first signal calls `cancel` on the signal thread (at once, when a signal has
// already come). `cancel` must not block for long; it must not call back into this object.
class OnStop {
  public:
    explicit OnStop(std::function<void()> cancel);
    ~OnStop();
    OnStop(const OnStop&) = delete;
    OnStop& operator=(const OnStop&) = delete;
};

}  // namespace zelkora::app
