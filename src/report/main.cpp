// zelkora-price-report [DIR]: turns the price log files of DIR (ZelkoraLog by default) into
// DIR/report.html and DIR/report.csv.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "report/report.hpp"

namespace {

// Printed whole on stdout by -h or --help; the options loop returns at the first help or version
// flag it meets, so "--help -x" exits 0 while "-x --help" fails on "-x".
constexpr std::string_view kUsage =
    "usage: zelkora-price-report [DIR]\n"
    "\n"
    "Reads the price log files that zelkora-discount wrote into DIR (ZelkoraLog when not given)\n"
    "and writes DIR/report.html (in Japanese: the shop over time, every item's prices, the items\n"
    "gone, the items whose price the newest price log could not read) and DIR/report.csv (UTF-8\n"
    "with a byte order mark, one row per item; price_error, its last column, holds why the\n"
    "newest price log could not read an item's price). Prints both paths and a summary in\n"
    "Japanese. Changes nothing else.\n"
    "\n"
    "  -h, --help   show this text\n"
    "  --version    show the version line\n"
    "  --           the next argument is DIR even if it starts with \"-\"\n"
    "\n"
    "ZELKORA_MIN_PRICE   the floor in yen (default 3000): items listed at or below it are\n"
    "                    marked at_floor\n"
    "ZELKORA_RULES       a rules file (CSV: item_id, floor, step) as zelkora-discount reads\n"
    "                    it: each item's own floor, and the page shows its step and the runs\n"
    "                    left to its floor (ZELKORA_PRICE_STEP is then the default step)\n"
    "\n"
    "Exit status: 0 when both files were written, 1 when a file could not be written,\n"
    "2 for a wrong argument, a folder that cannot be read, a malformed setting or rules file.\n"
    "\n"
    "The manual: man zelkora-price-report\n";

// One line, as zelkora-discount answers a wrong argument.
int usageError(const std::string& message) {
    // Returns 2, the status the help text gives for a wrong argument, so each caller can return it
    // directly.
    std::cerr << "zelkora-price-report: " << message << " (see zelkora-price-report --help)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zelkora::platform::prepareConsole();
    std::string dir;
    bool haveDir = false, optionsEnd = false;
    // Arguments are read left to right. After "--", every later argument, even "-h" or
    // "--version", is taken as the folder.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnd && (arg == "-h" || arg == "--help")) {
            std::cout << kUsage;
            return 0;
        }
        if (!optionsEnd && arg == "--version") {
            std::cout << "App Version: " << zelkora::config::AppVersion << "\n";
            return 0;
        }
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option " + zelkora::text::quote(arg));
        } else if (haveDir) {
            return usageError("one folder at most, not also " + zelkora::text::quote(arg));
        } else if (arg.empty()) {
            return usageError("the folder name is empty");
        } else {
            dir = arg;
            haveDir = true;
        }
    }
    if (!haveDir) dir = "ZelkoraLog";

    // Without a rules file only the floor counts, as it always has; with one, the default step
    // and each item's rule make the plan to its floor.
    const zelkora::config::Getenv getenv = zelkora::platform::environment;
    // The lookup itself can fail, with an error message, before any value is looked at. That
    // failure exits with 2, like a malformed setting.
    const auto rules = getenv("ZELKORA_RULES");
    if (!rules) {
        std::cerr << "zelkora-price-report: " << rules.error().message() << "\n";
        return 2;
    }
    zelkora::config::Pricing pricing;
    // With a value present, loadPricing reads the rules and the default step through the same
    // getenv. Its result replaces the default-constructed Pricing wholesale.
    if (*rules) {
        auto loaded = zelkora::config::loadPricing(getenv);
        if (!loaded) {
            std::cerr << "zelkora-price-report: " << loaded.error().message() << "\n";
            return 2;
        }
        pricing = std::move(*loaded);
    } else {
        // Without rules, only minPrice is filled from the floor setting. Every other Pricing field
        // keeps its default.
        auto floor = zelkora::config::loadMinPrice(getenv);
        if (!floor) {
            std::cerr << "zelkora-price-report: " << floor.error().message() << "\n";
            return 2;
        }
        pricing.minPrice = *floor;
    }
    // makeReport's return value becomes the exit status. localNow supplies the report's time.
    return zelkora::report::makeReport(dir, pricing, zelkora::report::localNow(), std::cout,
                                       std::cerr);
}
