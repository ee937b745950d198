// A clean stop on SIGINT and SIGTERM. The first signal asks the run to stop and cancels what it is
// waiting for; the run then takes its end actions. A second signal ends the process at once.
#pragma once

#include <signal.h>

#include <functional>

namespace zelkora::session {
class Session;
}

namespace zelkora::app {

// The signals that ask for a clean stop: SIGINT and SIGTERM, less those that the process was
// started with ignored, which stay ignored.
sigset_t stopSignalSet();

// Blocks the stop signals in the calling thread, and so in every thread started after it, and
// starts the thread that waits for them. Call once, first thing in main, before any other thread
// starts. Without it the signals keep their default action.
void installStopSignals();

// The first SIGINT or SIGTERM that came; 0 while none did.
int stopSignal();
inline bool stopRequested() {
    return stopSignal() != 0;
}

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
