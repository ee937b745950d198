// zelkora-discount: lowers the price of every item a seller has listed on Zelkora by driving the
// seller's own Chrome, and writes price log files before and after.
#include <cstdio>

#include "app/market.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "config/config.hpp"

int main() {
    using namespace zelkora;
    app::installStopSignals();  // before any other thread starts
    app::printLine(std::string("App Version: ") + config::AppVersion + "\n");

    auto settings = config::loadSettings();
    if (!settings) {
        runlog::print("Invalid setting: " + settings.error().message());
        return 2;
    }
    const int status = app::runTool(*settings);
    // A run stopped by a signal says so in its status, as the signal would have: 130 or 143.
    if (const int sig = app::stopSignal()) return 128 + sig;
    return status;
}
