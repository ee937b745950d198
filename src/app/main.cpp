// zelkora-discount: lowers the price of every item a seller has listed on Zelkora by driving the
// seller's own Chrome, and writes price log files before and after.
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "app/arguments.hpp"
#include "app/browser.hpp"
#include "app/market.hpp"
#include "app/sign_in.hpp"
#include "app/stop.hpp"
#include "common/price_log.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace zelkora;
    platform::prepareConsole();  // starts no thread
    // The arguments first: help, the version and a wrong argument start nothing, not even the
    // signal thread.
    const auto args =
        app::parseArguments(std::vector<std::string_view>(argv + (argc > 0), argv + argc));
    if (!args) {
        std::fprintf(stderr, "zelkora-discount: %s\n", args.error().message().c_str());
        return 2;
    }
    if (args->action == app::Arguments::Action::Help) {
        const auto help = app::helpText();
        std::fwrite(help.data(), 1, help.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args->action == app::Arguments::Action::Version) {
        std::printf("App Version: %s\n", config::AppVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // The file of a restore is read whole and strictly, as a wrong argument is refused: one line,
    // before anything starts.
    std::optional<app::RestorePlan> restore;
    if (args->restoreFile) {
        auto prices = pricelog::readPricesStrictly(*args->restoreFile);
        if (!prices) {
            std::fprintf(stderr, "zelkora-discount: --restore: %s\n",
                         text::escapeControls(prices.error().message()).c_str());
            return 2;
        }
        restore = app::RestorePlan{*args->restoreFile, std::move(*prices)};
    }

    // Before any other thread starts. A second signal ends the tool at once, but never leaves a
    // browser that the run started running behind it.
    app::installStopSignals(app::killStartedBrowsers);
    app::printLine(std::string("App Version: ") + config::AppVersion + "\n");

    auto settings = config::loadSettings();
    if (!settings) {
        runlog::print("Invalid setting: " + settings.error().message());
        return 2;
    }
    if (args->dryRun) settings->dryRun = true;
    const int status = args->action == app::Arguments::Action::SignIn
                           ? app::signIn(*settings)
                           : app::runTool(*settings, restore ? &*restore : nullptr);
    // A run stopped by a signal says so in its status, as the signal would have: 130 or 143.
    if (const int sig = app::stopSignal()) return 128 + sig;
    return status;
}
