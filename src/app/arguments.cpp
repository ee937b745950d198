/*
 * Turns the command-line words into an Arguments value and supplies the --help text.
 * parseArguments reads the words once, left to right. --help and --version return at once with
 * only their action set. --sign-in, --dry-run and --restore fill a single Arguments, and the first
 * word it does not know ends parsing with an error that names it. Once every word is read, a last
 * check refuses --sign-in together with a preview or a restore. helpText is one fixed string whose
 * browser lines are chosen at compile time through ZELKORA_BROWSER_DEFAULTS.
 */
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
// Outside Windows the defaults name the usual install paths and the XDG data folder, with the
// macOS folder noted too; helpText splices the macro in by string literal concatenation.
#define ZELKORA_BROWSER_DEFAULTS                                                        \
    "  ZELKORA_CHROME          the browser started when none answers (default: the\n"   \
    "                          first installed Chrome or Chromium at its usual path)\n" \
    "  ZELKORA_CHROME_PROFILE  that browser's profile folder, an absolute path\n"       \
    "                          (default: zelkora-discount/chrome-profile in\n"          \
    "                          $XDG_DATA_HOME, or in ~/.local/share when that is\n"     \
    "                          unset; on macOS in ~/Library/Application Support)\n"
#endif

namespace zelkora::app {

Result<Arguments> parseArguments(const std::vector<std::string_view>& args) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A fresh Arguments is returned, so anything read before is dropped and nothing after is
        // read: {"--bogus", "--help"} is an error, while {"--help", "--bogus"} gives Help.
        if (arg == "--help" || arg == "-h") return Arguments{Arguments::Action::Help, false, {}};
        if (arg == "--version") return Arguments{Arguments::Action::Version, false, {}};
        // Only the action changes here, so --sign-in may stand anywhere and more than once; its
        // clash with the other options is checked after the loop, when every word has been seen.
        if (arg == "--sign-in") {
            parsed.action = Arguments::Action::SignIn;
            continue;
        }
        // A repeat only sets the flag again, so "-n -n" is accepted.
        if (arg == "--dry-run" || arg == "-n") {
            parsed.dryRun = true;
            continue;
        }
        // Both spellings lead to the same checks below: "--restore x" takes the next word as the
        // file, "--restore=x" the text after the equals sign.
        if (arg == "--restore" || arg.starts_with("--restore=")) {
            std::string_view file;
            if (arg == "--restore") {
                // Comparing i + 1 with the size before ++i keeps the index in range when --restore
                // is the last word.
                if (i + 1 == args.size())
                    return Error("--restore needs a price log file (see zelkora-discount --help)");
                // The next word is taken whatever it looks like, so "--restore --dry-run" names a
                // file called "--dry-run" and sets no preview.
                file = args[++i];
            } else {
                // For "--restore=" this leaves an empty view, which is refused below.
                file = arg.substr(std::string_view("--restore=").size());
            }
            // The duplicate test comes after the file is read, so any mix of the two spellings
            // counts as given twice.
            if (parsed.restoreFile)
                return Error("--restore given twice (see zelkora-discount --help)");
            // An empty name, from "--restore=" or an empty next word, is refused here rather than
            // later as a missing file.
            if (file.empty())
                return Error(
                    "--restore needs a price log file, not an empty name (see "
                    "zelkora-discount --help)");
            // Copied into an owned string because the view points into the caller's words, which
            // may not outlive the result.
            parsed.restoreFile = std::string(file);
            continue;
        }
        // Quoted, so that a blank, an empty argument or a control character shows as it is.
        const bool option = arg.size() > 1 && arg.front() == '-';
        // The size test makes a lone "-" an unexpected argument, while "-x" or "--foo" is reported
        // as an unknown option.
        return Error((option ? "unknown option " : "unexpected argument ") + text::quote(arg) +
                     " (see zelkora-discount --help)");
    }
    // The sign-in starts no run: a preview or a restore beside it would not be done.
    if (parsed.action == Arguments::Action::SignIn && (parsed.dryRun || parsed.restoreFile))
        return Error(std::string("--sign-in cannot be given with ") +
                     (parsed.restoreFile ? "--restore" : "--dry-run") +
                     " (see zelkora-discount --help)");
    // With no words at all this is a plain run: action Run, no preview and no restore file.
    return parsed;
}

// The view refers to a string literal, so it stays valid for the whole program.
std::string_view helpText() {
    return "usage: zelkora-discount [--dry-run] [--restore FILE]\n"
           "       zelkora-discount --sign-in\n"
           "\n"
           "Lowers the price of every item in the seller's Zelkora shop by driving the\n"
           "seller's own Chrome over its remote-debugging port (started when none\n"
           "answers), and writes price log files of the prices before and after into\n"
           "ZelkoraLog in the current folder. Without arguments it runs at once and asks\n"
           "nothing. Sign in once first: zelkora-discount --sign-in.\n"
           "\n"
           "  --sign-in       the first sign-in: makes sure a browser answers on the\n"
           "                  debugging port (starting it as a run would), opens the\n"
           "                  shop's top page in a tab of its own and leaves both open;\n"
           "                  sign in there, then run zelkora-discount, which uses that\n"
           "                  browser\n"
           "  -n, --dry-run   a preview that changes nothing (as ZELKORA_DRY_RUN=1)\n"
           "  --restore FILE  instead of lowering prices, put every listed item back to its\n"
           "                  price in FILE, a price log file of an earlier run (for\n"
           "                  example ZelkoraLog/20261217090001.log, the prices before\n"
           "                  it); no floor; items not in FILE and skip rules are left\n"
           "                  alone; with --dry-run only shows what it would do\n"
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
           "Exit status:\n"
           "  0        the run reached its end, also when the seller was not signed in\n"
           "  1        a fatal error (the browser could not start, or ended before its\n"
           "           port opened; the top page or the listings page could not be\n"
           "           loaded; the profile folder or the lock was refused; --sign-in\n"
           "           could not open its tab); the browser or the run's tab went away;\n"
           "           the seller was signed out during the run; or the discount stopped\n"
           "           after ZELKORA_MAX_FAILURES_IN_A_ROW edit pages in a row failed\n"
           "  2        a wrong argument, or a malformed setting or rules file\n"
           "  75       another run uses the same browser\n"
           "  130, 143 stopped by SIGINT or SIGTERM\n"
           "\n"
           "The manual: man zelkora-discount\n";
}

}  // namespace zelkora::app
