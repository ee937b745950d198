#include "app/stop.hpp"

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

// On the platform's signal thread: an ordinary thread, free to lock and allocate.
void onSignal(int sig) {
    int seen = 0;
    if (firstSignal.compare_exchange_strong(seen, sig)) {
        std::lock_guard lock(cancelMutex);
        if (cancelAction) cancelAction();
        return;
    }
    // After the run's end the first signal changes nothing: the end actions go on as armed.
    int none = 0;
    if (seen == kEnded && lateSignal.compare_exchange_strong(none, sig)) return;
    // A second signal ends the process at once, but not before what must not outlive it.
    if (lastAction) lastAction();
    platform::exitNow(seen == kEnded ? endStatus.load() : 128 + sig);
}

}  // namespace

void installStopSignals(std::function<void()> beforeExit) {
    lastAction = std::move(beforeExit);
    platform::watchStopSignals(onSignal);
}

int stopSignal() {
    return std::max(firstSignal.load(), 0);
}

const char* signalName(int sig) {
    switch (sig) {
        case platform::kSigHup:
            return "SIGHUP";
        case platform::kSigInt:
            return "SIGINT";
        default:
            return "SIGTERM";
    }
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
