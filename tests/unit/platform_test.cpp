// The pure parts of the platform seam, seen on every system: where Windows looks for Chrome, and
// the command line a started program gets there.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/browser.hpp"

namespace zelkora::platform {
namespace {

// The places that the Windows lookup is expected to build, in order: the 64-bit machine-wide
// install, the 32-bit one, and the per-user one under LOCALAPPDATA.
constexpr const char* kMachine = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
constexpr const char* kMachine32 =
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
constexpr const char* kUser =
    "C:\\Users\\売り手\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";

// Turns a map into a Getenv callable. The map is captured by copy, so the callable outlives its
// argument. A missing name gives nullopt (unset), which is not the same as an empty string.
Getenv fakeEnvironment(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        if (auto it = vars.find(name); it != vars.end()) return it->second;
        return std::nullopt;
    };
}

// A 64-bit Windows environment with two distinct Program Files folders. With the browser's tail
// joined on, these give exactly kMachine, kMachine32 and kUser.
const std::map<std::string, std::string> kWindows64 = {
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"LOCALAPPDATA", "C:\\Users\\売り手\\AppData\\Local"},
};

// The default profile folder is the user's own data folder, found as the XDG base directories
// and macOS place it.
TEST(ProfileFolder, DefaultIsTheUsersOwnDataFolder) {
    // Appended below whichever data folder is chosen.
    const std::string tail = "/zelkora-discount/chrome-profile";
    // The cases follow the expected order. A non-empty absolute XDG_DATA_HOME comes first, with a
    // trailing slash dropped. Then an absolute HOME, then the password database's home. Empty or
    // relative values are skipped. With no home anywhere the result is "". A root home gives
    // "/.local/share", not "//.local/share". On macOS, XDG_DATA_HOME is ignored.
    const struct {
        const char* name;
        System system;
        std::map<std::string, std::string> vars;
        std::optional<std::string> passwdHome;  // the password database's, when HOME is no use
        std::string want;
    } cases[] = {
        {"XDG_DATA_HOME", System::Linux, {{"XDG_DATA_HOME", "/d/x"}, {"HOME", "/h"}}, "/p",
         "/d/x" + tail},
        {"XDG_DATA_HOME with a slash", System::Linux, {{"XDG_DATA_HOME", "/d/x/"}}, "/p",
         "/d/x" + tail},
        {"XDG_DATA_HOME empty", System::Linux, {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/p",
         "/h/.local/share" + tail},
        {"XDG_DATA_HOME relative", System::Linux, {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/p",
         "/h/.local/share" + tail},
        {"HOME alone", System::Linux, {{"HOME", "/h/"}}, "/p", "/h/.local/share" + tail},
        {"HOME relative", System::Linux, {{"HOME", "h"}}, "/p", "/p/.local/share" + tail},
        {"nothing set", System::Linux, {}, "/p", "/p/.local/share" + tail},
        {"no home at all", System::Linux, {}, std::nullopt, ""},
        {"home is the root", System::Linux, {{"HOME", "/"}}, "/p", "/.local/share" + tail},
        {"macOS", System::macOS, {{"XDG_DATA_HOME", "/d/x"}, {"HOME", "/Users/s"}}, "/p",
         "/Users/s/Library/Application Support" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The password database lookup is passed as a callable that returns the case's value.
        EXPECT_EQ(profileFolderIn(c.system, fakeEnvironment(c.vars), [&] { return c.passwdHome; }),
                  c.want);
    }
}

// The search order is 64-bit machine-wide, then 32-bit, then per-user, and the first installed
// place is returned. A set chromePath is returned as it stands. When nothing is found, the error
// lists every place tried.
TEST(WindowsBrowser, ChosenProgramFollowsInstallOrderAndSetting) {
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string chromeSetting;
        std::set<std::string> installed;
        // In the relative case, the one place reported installed is never built, because a
        // relative ProgramFiles and an empty LOCALAPPDATA give no place; the error then lists no
        // places. When both Program Files variables are equal, as on 32-bit Windows, that folder
        // is tried and named once.
        std::string want;  // the program, or the error's text
    } cases[] = {
        {"for all users, 64-bit first", kWindows64, "", {kMachine, kMachine32, kUser}, kMachine},
        {"for all users, 32-bit", kWindows64, "", {kMachine32, kUser}, kMachine32},
        {"for this user alone", kWindows64, "", {kUser}, kUser},
        {"the setting wins, used without a look",
         kWindows64,
         "D:\\chrome.exe",
         {},
         "D:\\chrome.exe"},
        {"a trailing separator is not doubled",
         {{"ProgramFiles", "C:\\Program Files\\"}},
         "",
         {kMachine},
         kMachine},
        {"none installed: every place named",
         kWindows64,
         "",
         {},
         std::string("no browser found at ") + kMachine + ", " + kMachine32 + ", " + kUser +
             "; set ZELKORA_CHROME to the browser's path"},
        {"a relative or empty variable gives no place",
         {{"ProgramFiles", "Program Files"}, {"LOCALAPPDATA", ""}},
         "",
         {"Program Files\\Google\\Chrome\\Application\\chrome.exe"},
         "no browser found; set ZELKORA_CHROME to the browser's path"},
        {"32-bit Windows: one Program Files, tried once",
         {{"ProgramFiles", "C:\\Program Files"}, {"ProgramFiles(x86)", "C:\\Program Files"}},
         "",
         {},
         std::string("no browser found at ") + kMachine +
             "; set ZELKORA_CHROME to the browser's path"},
    };
    for (const auto& c : cases) {
        config::Settings settings;
        settings.chromePath = c.chromeSetting;
        // Records every path the lookup asked about, in order.
        std::vector<std::string> looked;
        auto program = app::browserProgram(
            settings, System::Windows,
            [&](const std::string& path) {
                looked.push_back(path);
                return c.installed.contains(path);
            },
            fakeEnvironment(c.vars));
        // Compares either the chosen program or the error's text, so one string column covers both
        // outcomes.
        EXPECT_EQ(program ? *program : program.error().message(), c.want) << c.name;
        // With the setting present, the lookup must not check any path at all.
        if (!c.chromeSetting.empty()) {
            EXPECT_TRUE(looked.empty()) << c.name;
        }
    }
}

// What CommandLineToArgvW and the C runtime give back must be the arguments as they were.
TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
    // An argument with no space, tab or quote, and not empty, is left as it is, UTF-8 bytes
    // included. The others are wrapped in quotes. A quote gets a backslash, and backslashes
    // directly before a quote or the closing quote are doubled. Traced for a\"b c: the one
    // backslash before the quote becomes two, plus one for the quote, giving three. In "My
    // Profile\", the trailing backslash doubles before the closing quote.
    const struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--no-first-run"}, "C:\\c.exe --no-first-run"},
        {{"--user-data-dir=C:\\Users\\売り手\\AppData\\Local\\zelkora-discount\\chrome-profile"},
         "C:\\c.exe "
         "--user-data-dir=C:\\Users\\売り手\\AppData\\Local\\zelkora-discount\\chrome-profile"},
        {{"--user-data-dir=C:\\My Profile\\"}, "C:\\c.exe \"--user-data-dir=C:\\My Profile\\\\\""},
        {{""}, "C:\\c.exe \"\""},
        {{"a\"b"}, "C:\\c.exe \"a\\\"b\""},
        {{"a\\\"b c"}, "C:\\c.exe \"a\\\\\\\"b c\""},
        {{"x\\\\y z"}, "C:\\c.exe \"x\\\\y z\""},  // backslashes not before a quote stay single
        {{"tab\there", "two"}, "C:\\c.exe \"tab\there\" two"},
    };
    // The program is joined first, separated by spaces.
    for (const auto& c : cases) EXPECT_EQ(windowsCommandLine("C:\\c.exe", c.args), c.want);
    // The program path itself is quoted when it holds a space, and with no arguments nothing
    // follows it.
    EXPECT_EQ(windowsCommandLine("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {}),
              "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\"");
}

// The started browser's arguments put together, with the profile folder of Windows's default.
TEST(WindowsCommandLine, BrowserArgumentsWithAProfileFolderHoldingASpace) {
    // The profile folder holds a space, as a user name can.
    config::Settings settings;
    settings.chromeProfile = "C:\\Users\\Jo Ann\\AppData\\Local\\zelkora-discount\\chrome-profile";
    const std::string want =
        "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" "
        "--remote-debugging-port=9222 "
        "\"--user-data-dir=C:\\Users\\Jo Ann\\AppData\\Local\\zelkora-discount\\chrome-profile\" "
        "--no-first-run --no-default-browser-check";
    // chromeArguments gives the debugging port, the profile folder, and two first-run flags, in
    // that order. Only the user-data-dir argument holds a space, so only it is quoted.
    EXPECT_EQ(windowsCommandLine(kMachine, app::chromeArguments(settings)), want);
}

}  // namespace
}  // namespace zelkora::platform
