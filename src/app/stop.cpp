#include "app/stop.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "session/session.hpp"

namespace zelkora::app {

namespace {

std::atomic<int> firstSignal{0};

// The cancellation of whatever the run waits for; taken under the lock so that a guard going away
// waits for a call in progress.
std::mutex cancelMutex;
std::function<void()> cancelAction;  // empty while no guard lives

// The signals arrive here, not in a handler: this is an ordinary thread, free to lock and allocate.
void waitForSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        int none = 0;
        if (!firstSignal.compare_exchange_strong(none, sig)) std::_Exit(128 + sig);
        std::lock_guard lock(cancelMutex);
        if (cancelAction) cancelAction();
    }
}

}  // namespace

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM}) {
        // One that the tool was started with ignored (nohup, the background of a script) stays
        // ignored: it is neither blocked nor waited for, and a browser the tool starts keeps it
        // ignored too.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

void installStopSignals() {
    const sigset_t set = stopSignalSet();
    if (!sigismember(&set, SIGINT) && !sigismember(&set, SIGTERM)) return;  // both ignored
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForSignals, set).detach();
}

int stopSignal() {
    return firstSignal.load();
}

bool runCut(const session::Session& ctx) {
    return stopRequested() || ctx.lostReason().has_value();
}

OnStop::OnStop(std::function<void()> cancel) {
    std::lock_guard lock(cancelMutex);
    cancelAction = std::move(cancel);
    if (firstSignal.load() != 0) cancelAction();  // may also run on the signal thread: harmless
}

OnStop::~OnStop() {
    std::lock_guard lock(cancelMutex);
    cancelAction = nullptr;
}

}  // namespace zelkora::app
