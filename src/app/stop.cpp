#include "app/stop.hpp"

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

// On the platform's signal thread: an ordinary thread, free to lock and allocate.
void onSignal(int sig) {
    int none = 0;
    if (!firstSignal.compare_exchange_strong(none, sig)) std::_Exit(128 + sig);
    std::lock_guard lock(cancelMutex);
    if (cancelAction) cancelAction();
}

}  // namespace

void installStopSignals() {
    platform::watchStopSignals(onSignal);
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
