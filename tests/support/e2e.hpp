// Process helpers for end-to-end tests: child processes, headless Chromium, the demo market and
// temporary folders. Every wait is bounded and every process started is ended by its owner.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelkora::testing {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t freePort();

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The processes of process group `pgid` that have not ended. Zombies do not count: orphans that
// nobody reaps stay in the process table as zombies, holding nothing.
std::size_t liveProcessesInGroup(pid_t pgid);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty if the folder could not be made.
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct SpawnOptions {
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
    std::string stdoutPath = "/dev/null";                  // truncated first
    std::string stderrPath = "/dev/null";                  // may equal stdoutPath
    std::string workingDir;                                // ours when empty
    bool ownProcessGroup = false;  // start a new process group and signal all of it
};

// One child process, started with posix_spawn. Its owner ends it: the destructor kills and reaps.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs `path` with `args` (argv[0] is `path`). Standard input is /dev/null.
    MaybeError start(const std::string& path, const std::vector<std::string>& args,
                     const SpawnOptions& options = {});

    pid_t pid() const { return pid_; }
    bool running();

    // Waits up to `bound` for the process to end. Its exit status, 128 + the signal number when a
    // signal ended it, or -1 when it still runs (or was never started).
    int waitExit(std::chrono::milliseconds bound);

    // SIGTERM, up to 3 s to end, then SIGKILL. Returns the status as waitExit does.
    int terminate();

  private:
    void signal(int sig);
    void reset();

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> status_;
};

// An HTTP/1.1 exchange with 127.0.0.1, bounded in time.
struct HttpResponse {
    unsigned status = 0;
    std::string contentType;
    std::string location;
    std::string body;
};
// `host` is sent in the Host header (with the port); the connection always goes to 127.0.0.1.
Result<HttpResponse> httpRequest(std::string_view method, std::uint16_t port,
                                 std::string_view target, std::string_view body = {},
                                 std::string_view host = "127.0.0.1",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Headless Chromium with remote debugging on a free port and a fresh profile folder. The
// destructor kills its whole process group and removes the folder.
class Chromium {
  public:
    // Starts Chromium and waits (up to 20 s) until its debugging endpoint answers.
    static Result<Chromium> launch(const std::vector<std::string>& extraArgs = {});

    std::uint16_t port() const { return port_; }
    // The browser's main process, the leader of its process group.
    pid_t pid() const { return process_.pid(); }
    // Kills the whole browser at once (SIGKILL to its process group), as a crash would end it.
    void kill();
    // Chromium's own output, for failure messages.
    std::string log() const { return readFile(dir_.path() + "/chromium.log"); }
    // (id, url) of every "page" target listed by /json; empty (and a test failure) on an error.
    std::vector<std::pair<std::string, std::string>> targets() const;
    // The targets once they are `want`, or as they are after `bound`: the browser takes a closed
    // tab off its list a moment after it has acknowledged the close.
    std::vector<std::pair<std::string, std::string>> targetsOnce(
        const std::vector<std::pair<std::string, std::string>>& want,
        std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

  private:
    Chromium() = default;

    TempDir dir_;  // the profile under "profile/", the log in "chromium.log"
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

struct DemoOptions {
    std::string dataFile;  // the demo's own items.json when empty
    bool signedOut = false;
    std::optional<std::size_t> generate;  // --generate N
    std::string fixturesDir;
    std::vector<std::string> extraArgs;
};

// The demo market on a free port. The destructor stops it.
class DemoMarket {
  public:
    // Starts the demo and waits (up to 10 s) for its "listening on N" line.
    static Result<DemoMarket> launch(const DemoOptions& options = {});
    ~DemoMarket();
    DemoMarket(DemoMarket&&) = default;
    DemoMarket& operator=(DemoMarket&&) = default;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // GET /api/state; null (and a test failure) on an error.
    boost::json::value state() const;
    // POST /api/signed-out; a test failure on an error.
    void setSignedOut(bool signedOut) const;
    // POST /api/reset; a test failure on an error.
    void reset() const;

    // The demo's standard error so far.
    std::string errors() const { return readFile(dir_.path() + "/stderr"); }

  private:
    DemoMarket() = default;

    TempDir dir_;
    ChildProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace zelkora::testing
