#include "app/arguments.hpp"

#include <gtest/gtest.h>

namespace zelkora::app {
namespace {

using Action = Arguments::Action;

TEST(Arguments, AcceptedOnesAndTheFirstWrongOneNamed) {
    const struct {
        std::vector<std::string_view> args;
        Action action;
        bool dryRun;
        std::string error;         // empty: accepted
        std::string restore = {};  // the file of --restore; empty: none
    } cases[] = {
        {{}, Action::Run, false, ""},
        {{"--dry-run"}, Action::Run, true, ""},
        {{"-n", "-n"}, Action::Run, true, ""},
        {{"--help"}, Action::Help, false, ""},
        {{"-h"}, Action::Help, false, ""},
        {{"--version"}, Action::Version, false, ""},
        // Read left to right: help answers before a wrong argument after it is looked at...
        {{"-n", "--help", "--bogus"}, Action::Help, false, ""},
        // ...and a wrong one before it is refused.
        {{"--bogus", "--help"}, Action::Run, false, "unknown option \"--bogus\""},
        {{"-x"}, Action::Run, false, "unknown option \"-x\""},
        {{"-nh"}, Action::Run, false, "unknown option \"-nh\""},
        {{"--dry-run=1"}, Action::Run, false, "unknown option \"--dry-run=1\""},
        {{"--HELP"}, Action::Run, false, "unknown option \"--HELP\""},
        {{"-n", "run"}, Action::Run, false, "unexpected argument \"run\""},
        {{"-"}, Action::Run, false, "unexpected argument \"-\""},
        {{""}, Action::Run, false, "unexpected argument \"\""},
        // A control character cannot reach the terminal through the error line.
        {{"\x1b[2J"}, Action::Run, false, "unexpected argument \"\\x1b[2J\""},
        // --restore takes the next argument as its file, whatever it looks like.
        {{"--restore", "a.log", "-n"}, Action::Run, true, "", "a.log"},
        {{"--restore=ZelkoraLog/x.log"}, Action::Run, false, "", "ZelkoraLog/x.log"},
        {{"--restore", "--help"}, Action::Run, false, "", "--help"},
        {{"--restore"}, Action::Run, false, "--restore needs a price log file"},
        {{"--restore="}, Action::Run, false, "--restore needs a price log file, not an empty name"},
        {{"--restore", ""},
         Action::Run,
         false,
         "--restore needs a price log file, not an empty name"},
        {{"--restore", "a", "--restore=b"}, Action::Run, false, "--restore given twice"},
        // The sign-in stands alone.
        {{"--sign-in"}, Action::SignIn, false, ""},
        {{"--sign-in", "--help"}, Action::Help, false, ""},
        {{"--sign-in", "-n"}, Action::Run, false, "--sign-in cannot be given with --dry-run"},
        {{"--restore", "a", "--sign-in"},
         Action::Run,
         false,
         "--sign-in cannot be given with --restore"},
        {{"--sign-in", "now"}, Action::Run, false, "unexpected argument \"now\""},
        {{"--signin"}, Action::Run, false, "unknown option \"--signin\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto a : c.args) shown += " [" + std::string(a) + "]";
        SCOPED_TRACE(shown);
        const auto parsed = parseArguments(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message(), c.error + " (see zelkora-discount --help)");
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->action, c.action);
        EXPECT_EQ(parsed->dryRun, c.dryRun);
        EXPECT_EQ(parsed->restoreFile.value_or(""), c.restore);
    }
}

}  // namespace
}  // namespace zelkora::app
