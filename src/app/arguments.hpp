// The command line: the tool runs without arguments; a few ask for help, the version or a preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkora::app {

struct Arguments {
    // SignIn (--sign-in): a browser on the debugging port with the shop's top page in a tab of its
    // own, left open for the seller to sign in there; no run.
    enum class Action { Run, Help, Version, SignIn };
    Action action = Action::Run;
    bool dryRun = false;  // --dry-run, -n: the same as ZELKORA_DRY_RUN=1
    // --restore FILE (or --restore=FILE): put back the prices of that price log file.
    std::optional<std::string> restoreFile;
};

// Reads the arguments after the program's name, left to right: --help (-h) and --version answer
// at once; --dry-run (-n) asks for a preview; --restore FILE for a restore; --sign-in, alone, for
// the browser to sign in with. Anything else is an error, one line that names the argument and
// points at --help.
Result<Arguments> parseArguments(const std::vector<std::string_view>& args);

// What --help prints: the usage, the arguments, the settings and where the manual is.
std::string_view helpText();

}  // namespace zelkora::app
