// Making sure a debuggable browser listens: the endpoint probe, the browser launch, the port wait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

namespace zelkora::app {

// A browser process this run started. The run ends it at a normal end; nothing else does.
class BrowserProcess {
  public:
    explicit BrowserProcess(platform::Process process) : process_(std::move(process)) {}
    std::int64_t pid() const { return process_.id(); }
    // Asks the browser to end (SIGTERM; on Windows a close of its windows), so that it writes
    // what it holds of its profile (the signed-in state, cookies); ends it by force (SIGKILL;
    // TerminateProcess) only when it has not ended within `grace`. Reaps it. Its outcome is not
    // reported.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) { process_.stop(grace); }
    // Whether the browser has ended, without waiting; once it has, it is reaped and stop() does
    // nothing.
    std::optional<platform::Process::End> ended() { return process_.ended(); }

  private:
    platform::Process process_;
};

// SIGKILL (on Windows TerminateProcess) to every browser process that startBrowser started and
// BrowserProcess::stop has not reaped yet; for the last moment before the tool ends at once (a
// second stop signal), so that no started browser outlives it holding the debugging port. Safe
// from any thread.
inline void killStartedBrowsers() {
    platform::killStartedProcesses();
}

// One TCP connect to host:port within `limit` (the look-up of the host's name comes first, with a
// bound of its own); none on success (the connection is closed at once). A connect that got no
// answer within `limit` gives an error that tests isTimeout().
MaybeError connectOnce(const std::string& address, std::chrono::milliseconds limit);

// True when something accepts TCP connections on the debugging endpoint: a 500 ms attempt, which
// is made again (up to four in all) only when it got no answer at all, neither accepted nor
// refused.
bool isChromeRunning(const config::Settings& settings);

// Waits until `address` (host:port) accepts a connection: an attempt at once, then one every 200
// ms, until an attempt fails after the deadline; gives that attempt's error.
MaybeError waitForPort(const std::string& address, std::chrono::milliseconds timeout);

// The same, watching a started browser too: after each failed attempt `ended` tells whether it
// has ended, and once it has, the wait gives up at once with its end.
using BrowserEnd = platform::Process::End;
struct PortWait {
    MaybeError error;               // none when the port accepted a connection
    std::optional<BrowserEnd> end;  // the browser ended before that (error: the last attempt's)
};
PortWait waitForPort(const std::string& address, std::chrono::milliseconds timeout,
                     const std::function<std::optional<BrowserEnd>()>& ended);

// Where a browser is looked for when ZELKORA_CHROME is unset: the system's usual places.
using Platform = platform::System;
inline constexpr Platform thisPlatform = platform::thisSystem;

// Whether `path` is a regular file (after symbolic links) that this process may execute.
using IsExecutable = std::function<bool(const std::string& path)>;
using platform::isExecutableFile;

// The program to start: ZELKORA_CHROME when set, used as it is. Otherwise, on macOS Google
// Chrome's fixed path, and elsewhere the first of the system's usual places that `isExecutable`
// accepts (platform::browserCandidates; `getenv` gives the variables Windows's places are made
// of); when there is none, an error that names every path tried.
Result<std::string> browserProgram(const config::Settings& settings, Platform platform,
                                   const IsExecutable& isExecutable,
                                   const platform::Getenv& getenv = platform::environment);

// The browser's command-line arguments, in order.
std::vector<std::string> chromeArguments(const config::Settings& settings);

// Starts the browser with its standard streams on the null device; no waiting for it. A SIGCHLD
// that the tool was started with ignored is first set back to the default, so that the browser's
// end can be waited for.
Result<BrowserProcess> startBrowser(const std::string& program,
                                    const std::vector<std::string>& args);

// Before a browser is started: its profile folder is made (mode 0700) when it is absent, and
// refused when it is a symbolic link, another user's, or writable by group or others; a refusal
// is one fatal run log line that names the problem and what to do.
void checkProfileFolder(const config::Settings& settings);

// The fatal line's message when the started browser ended before its port opened: its exit
// status and the likely causes.
std::string endedBeforePortMessage(const BrowserEnd& end, const config::Settings& settings,
                                   Platform platform = thisPlatform);

// The word about the old shared profile folder, said before the first browser start with the
// default profile folder when /tmp/chrome-debug is this user's and the new folder is not there
// yet: how to keep that sign-in, or to sign in again. None otherwise.
std::optional<std::string> oldProfileMessage(
    const config::Settings& settings,
    const std::string& defaultProfile = platform::defaultProfileFolder(),
    const std::string& oldFolder = platform::kOldProfileFolder);

// Starts the browser and waits for its port; any failure is a fatal run log line.
BrowserProcess launchChrome(const config::Settings& settings);

}  // namespace zelkora::app
