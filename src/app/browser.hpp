// Making sure a debuggable browser listens: the endpoint probe, the browser launch, the port wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"

namespace zelkora::app {

// A browser process this run started. The run kills it at a normal end; nothing else does.
class BrowserProcess {
  public:
    explicit BrowserProcess(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    // Sends SIGKILL and reaps the process if it ends promptly. Its outcome is not reported.
    void kill();

  private:
    pid_t pid_;
};

// One TCP connect to host:port within `limit`; none on success (the connection is closed at once).
MaybeError connectOnce(const std::string& address, std::chrono::milliseconds limit);

// True when something accepts TCP connections on the debugging endpoint (one 500 ms attempt).
bool isChromeRunning(const config::Settings& settings);

// Waits until `address` (host:port) accepts a connection: an attempt at once, then one every 200
// ms, until an attempt fails after the deadline; gives that attempt's error.
MaybeError waitForPort(const std::string& address, std::chrono::milliseconds timeout);

// The browser's command-line arguments, in order.
std::vector<std::string> chromeArguments(const config::Settings& settings);

// Starts the browser with its standard streams on the null device; no waiting for it.
Result<BrowserProcess> startBrowser(const std::string& program,
                                    const std::vector<std::string>& args);

// Starts the browser and waits for its port; any failure is a fatal run log line.
BrowserProcess launchChrome(const config::Settings& settings);

}  // namespace zelkora::app
