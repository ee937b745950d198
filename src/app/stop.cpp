#include "app/stop.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "session/session.hpp"

namespace zelkora::app {

namespace {

// The first stop signal, or kEnded once the run reached its end before any came.
constexpr int kEnded = -1;
std::atomic<int> firstSignal{0};
std::atomic<int> endStatus{0};   // the status of a run that reached its end
std::atomic<int> lateSignal{0};  // the first signal after that end

std::function<void()> lastAction;  // set before the signal thread starts; never changed after

// The cancellation of whatever the run waits for; taken under the lock so that a guard going away
// waits for a call in progress.
std::mutex cancelMutex;
std::function<void()> cancelAction;  // empty while no guard lives

// The signals arrive here, not in a handler: this is an ordinary thread, free to lock and allocate.
void waitForSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        int seen = 0;
        if (firstSignal.compare_exchange_strong(seen, sig)) {
            std::lock_guard lock(cancelMutex);
            if (cancelAction) cancelAction();
            continue;
        }
        // After the run's end the first signal changes nothing: the end actions go on as armed.
        int none = 0;
        if (seen == kEnded && lateSignal.compare_exchange_strong(none, sig)) continue;
        // A second signal ends the process at once, but not before what must not outlive it.
        if (lastAction) lastAction();
        std::_Exit(seen == kEnded ? endStatus.load() : 128 + sig);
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

void installStopSignals(std::function<void()> beforeExit) {
    lastAction = std::move(beforeExit);
    const sigset_t set = stopSignalSet();
    if (!sigismember(&set, SIGINT) && !sigismember(&set, SIGTERM)) return;  // both ignored
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(waitForSignals, set).detach();
}

int stopSignal() {
    return std::max(firstSignal.load(), 0);
}

bool endRun(int status) {
    if (firstSignal.load() == kEnded) return true;  // ended already, with its status
    endStatus.store(status);                        // before the signal thread can see the end
    int none = 0;
    return firstSignal.compare_exchange_strong(none, kEnded);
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
