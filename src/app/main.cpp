// zelkora-discount: lowers the price of every item a seller has listed on Zelkora by driving the
// seller's own Chrome, and writes price log files before and after.
#include <cstdio>

#include "app/market.hpp"
#include "common/run_log.hpp"
#include "config/config.hpp"

int main() {
    using namespace zelkora;
    app::printLine(std::string("App Version: ") + config::AppVersion + "\n");

    auto settings = config::loadSettings();
    if (!settings) {
        runlog::print("Invalid setting: " + settings.error().message());
        return 2;
    }
    return app::runTool(*settings);
}
