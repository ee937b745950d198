#include "app/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/run_lock.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"

extern char** environ;

namespace zelkora::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The browser processes started and not reaped yet, for killStartedBrowsers. A process is taken
// off under the lock before its ID can be reused, so a kill never reaches another process.
std::mutex startedMutex;
std::vector<pid_t> started;

// Reaps the process once it has ended; false when it still runs at `deadline`.
bool reapBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard lock(startedMutex);
            if (::waitpid(pid, nullptr, WNOHANG) != 0) {  // ended, or not our child
                std::erase(started, pid);
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A SIGCHLD that the tool was started with ignored would let the system reap the browser on its
// own: its end could not be waited for, and its ID could go to another process meanwhile. Set
// back to the default, which the browser then inherits too.
void takeChildSignalBack() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace

void BrowserProcess::stop(std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    if (::kill(pid_, SIGTERM) != 0) return;
    if (reapBy(pid_, Clock::now() + grace)) return;
    if (::kill(pid_, SIGKILL) != 0) return;
    // Reap it so no zombie outlives the kill; give up quietly after a short while.
    reapBy(pid_, Clock::now() + std::chrono::milliseconds(500));
}

void killStartedBrowsers() {
    std::lock_guard lock(startedMutex);
    for (pid_t pid : started) ::kill(pid, SIGKILL);
}

MaybeError connectOnce(const std::string& address, std::chrono::milliseconds limit) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error("address " + address + ": missing port");
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);

    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    std::optional<boost::system::error_code> outcome;
    resolver.async_resolve(
        host, port, [&](boost::system::error_code ec, tcp::resolver::results_type r) {
            if (ec) return void(outcome = ec);
            asio::async_connect(socket, r, [&](boost::system::error_code ec, const tcp::endpoint&) {
                outcome = ec;
            });
        });
    io.run_for(limit);
    if (!outcome) {
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        return Error("dial tcp " + address + ": i/o timeout");
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    if (*outcome) return Error("dial tcp " + address + ": " + outcome->message());
    return std::nullopt;
}

bool isChromeRunning(const config::Settings& settings) {
    return !connectOnce(settings.debugEndpoint(), std::chrono::milliseconds(500));
}

MaybeError waitForPort(const std::string& address, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto err = connectOnce(address, std::chrono::milliseconds(500));
        if (!err) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline || stopRequested()) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> browserProgram(const config::Settings& settings, Platform platform,
                                   const IsExecutable& isExecutable) {
    if (!settings.chromePath.empty()) return settings.chromePath;
    if (platform == Platform::macOS) return std::string(macOSBrowserPath);
    std::string tried;
    for (const char* path : linuxBrowserPaths) {
        if (isExecutable(path)) return std::string(path);
        tried += (tried.empty() ? "" : ", ") + std::string(path);
    }
    return Error("no browser found at " + tried + "; set ZELKORA_CHROME to the browser's path");
}

std::vector<std::string> chromeArguments(const config::Settings& settings) {
    return {
        "--remote-debugging-port=" + std::to_string(settings.debugPort),
        "--user-data-dir=" + settings.chromeProfile,
        "--no-first-run",
        "--no-default-browser-check",
    };
}

Result<BrowserProcess> startBrowser(const std::string& program,
                                    const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);

    // The browser gets the signal mask and actions of a fresh process, not the tool's, which
    // keeps SIGINT and SIGTERM blocked for its own signal thread. A stop signal that the tool was
    // started with ignored is not in the set, and stays ignored in the browser too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    const sigset_t stops = stopSignalSet();
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    takeChildSignalBack();
    pid_t pid = 0;
    int rc = 0;
    {
        // Listed in the same step as it starts, so that a second stop signal cannot end the tool
        // between the two and leave it behind.
        std::lock_guard lock(startedMutex);
        // posix_spawn (not posix_spawnp): the program path is used as it is, without a PATH
        // search.
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        if (rc == 0) started.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(program + ": " + std::strerror(rc));
    return BrowserProcess(pid);
}

void checkProfileFolder(const config::Settings& settings) {
    const auto problem = ensurePrivateFolder(settings.chromeProfile, ::geteuid());
    if (!problem) return;
    // The profile receives the seller's signed-in session: never one that someone else can reach.
    std::string todo;
    switch (problem->kind) {
        case FolderProblem::Kind::Writable:
            todo = "chmod 700 " + problem->path + " で自分だけのフォルダにするか、";
            break;
        case FolderProblem::Kind::Symlink:
        case FolderProblem::Kind::NotAFolder:
        case FolderProblem::Kind::OtherOwner:
            todo = "それを取り除くか、";
            break;
        case FolderProblem::Kind::Unusable:
            break;
    }
    runlog::fatal("Chrome のプロファイルフォルダを使えません: " + problem->text() + "。" + todo +
                  "ZELKORA_CHROME_PROFILE で自分だけのフォルダを指定してください");
}

BrowserProcess launchChrome(const config::Settings& settings) {
    auto program = browserProgram(settings, thisPlatform, isExecutableFile);
    if (!program) runlog::fatal("Failed to start Chrome: " + program.error().message());
    checkProfileFolder(settings);
    auto process = startBrowser(*program, chromeArguments(settings));
    if (!process) runlog::fatal("Failed to start Chrome: " + process.error().message());
    runlog::print("Chrome process started...");
    if (auto err = waitForPort(settings.debugEndpoint(), std::chrono::seconds(10))) {
        if (stopRequested()) return *process;  // the run stops, and kills it
        runlog::fatal("Chrome didn't open port in time: " + err->message());
    }
    runlog::print("Chrome is ready to accept DevTools Protocol connections.");
    return *process;
}

}  // namespace zelkora::app
