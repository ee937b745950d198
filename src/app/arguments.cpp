#include "app/arguments.hpp"

#include "common/text.hpp"

// Where the browser is looked for and its profile folder, as --help names them on this system.
#ifdef _WIN32
#define ZELKORA_BROWSER_DEFAULTS                                                         \
    "  ZELKORA_CHROME          the browser started when none answers (default: the\n"    \
    "                          first chrome.exe in Google\\Chrome\\Application under\n"  \
    "                          %ProgramFiles%, %ProgramFiles(x86)% or %LOCALAPPDATA%)\n" \
    "  ZELKORA_CHROME_PROFILE  that browser's profile folder, an absolute path\n"        \
    "                          (default zelkora-discount\\chrome-profile in\n"           \
    "                          %LOCALAPPDATA%)\n"
#else
#define ZELKORA_BROWSER_DEFAULTS                                                        \
    "  ZELKORA_CHROME          the browser started when none answers (default: the\n"   \
    "                          first installed Chrome or Chromium at its usual path)\n" \
    "  ZELKORA_CHROME_PROFILE  that browser's profile folder, an absolute path\n"       \
    "                          (default /tmp/chrome-debug)\n"
#endif

namespace zelkora::app {

Result<Arguments> parseArguments(const std::vector<std::string_view>& args) {
    Arguments parsed;
    for (const std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") return Arguments{Arguments::Action::Help};
        if (arg == "--version") return Arguments{Arguments::Action::Version};
        if (arg == "--dry-run" || arg == "-n") {
            parsed.dryRun = true;
            continue;
        }
        // Quoted, so that a blank, an empty argument or a control character shows as it is.
        const bool option = arg.size() > 1 && arg.front() == '-';
        return Error((option ? "unknown option " : "unexpected argument ") + text::quote(arg) +
                     " (see zelkora-discount --help)");
    }
    return parsed;
}

std::string_view helpText() {
    return "usage: zelkora-discount [--dry-run]\n"
           "\n"
           "Lowers the price of every item in the seller's Zelkora shop by driving the\n"
           "seller's own Chrome over its remote-debugging port (started when none\n"
           "answers), and writes price log files of the prices before and after into\n"
           "ZelkoraLog in the current folder. Without arguments it runs at once and asks\n"
           "nothing.\n"
           "\n"
           "  -n, --dry-run   a preview that changes nothing (as ZELKORA_DRY_RUN=1)\n"
           "  -h, --help      show this text\n"
           "  --version       show the version line\n"
           "\n"
           "Settings (environment variables):\n"
           "  ZELKORA_ORIGIN          the marketplace origin\n"
           "                          (default https://www.zelkora.jp)\n"
           "  ZELKORA_SIGNIN_HOST     host of the sign-in pages (default "
           "login.zelkora.jp)\n" ZELKORA_BROWSER_DEFAULTS
           "  ZELKORA_DEBUG_PORT      the browser's remote-debugging port (default 9222)\n"
           "  ZELKORA_MIN_PRICE       the floor in yen (default 3000)\n"
           "  ZELKORA_PRICE_STEP      taken off each price: yen or a percentage such as 5%\n"
           "                          (default 100)\n"
           "  ZELKORA_DRY_RUN         1: a preview that changes nothing (default off)\n"
           "  ZELKORA_RULES           a rules file (CSV): each item's own floor and step\n"
           "  ZELKORA_MAX_FAILURES_IN_A_ROW\n"
           "                          edit pages in a row that could not be worked before\n"
           "                          the discount stops (default 3; 0: never stops)\n"
           "\n"
           "Exit status: 0 at the run's end, 1 after a fatal error, 2 for a wrong\n"
           "argument or setting, 75 while another run uses the same browser, 130 or 143\n"
           "when stopped by SIGINT or SIGTERM.\n"
           "\n"
           "The manual: man zelkora-discount\n";
}

}  // namespace zelkora::app
