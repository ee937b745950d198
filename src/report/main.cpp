// zelkora-price-report [DIR]: turns the price log files of DIR (ZelkoraLog by default) into
// DIR/report.html and DIR/report.csv.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "report/report.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: zelkora-price-report [DIR]\n"
    "\n"
    "Reads the price log files that zelkora-discount wrote into DIR (ZelkoraLog when not given)\n"
    "and writes DIR/report.html (the shop over time, every item's prices, the items gone) and\n"
    "DIR/report.csv (one row per item). Changes nothing else.\n"
    "\n"
    "  -h, --help   show this text\n"
    "  --           the next argument is DIR even if it starts with \"-\"\n"
    "\n"
    "ZELKORA_MIN_PRICE   the floor in yen (default 3000): items listed at or below it are\n"
    "                    marked at_floor\n"
    "\n"
    "Exit status: 0 when both files were written, 1 when a file could not be written,\n"
    "2 for a wrong argument, a folder that cannot be read or a malformed setting.\n";

int usageError(const std::string& message) {
    std::cerr << "zelkora-price-report: " << message << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool haveDir = false, optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnd && (arg == "-h" || arg == "--help")) {
            std::cout << kUsage;
            return 0;
        }
        if (!optionsEnd && arg == "--") {
            optionsEnd = true;
        } else if (!optionsEnd && arg.size() > 1 && arg.front() == '-') {
            return usageError("unknown option " + std::string(arg));
        } else if (haveDir) {
            return usageError("one folder at most, not also " + std::string(arg));
        } else if (arg.empty()) {
            return usageError("the folder name is empty");
        } else {
            dir = arg;
            haveDir = true;
        }
    }
    if (!haveDir) dir = "ZelkoraLog";

    auto floor = zelkora::config::loadMinPrice([](const char* name) { return std::getenv(name); });
    if (!floor) {
        std::cerr << "zelkora-price-report: " << floor.error().message() << "\n";
        return 2;
    }
    return zelkora::report::makeReport(dir, *floor, std::cout, std::cerr);
}
