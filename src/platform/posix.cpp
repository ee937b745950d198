// Linux, macOS and other Unix systems.
// Folders, files and the run's lock are in posix_files.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

extern char** environ;

namespace zelkora::platform {

static_assert(kSigHup == SIGHUP && kSigInt == SIGINT && kSigTerm == SIGTERM);

sigset_t stopSignalSet() {
    // One that the tool was started with ignored (nohup, the background of a script) stays
    // ignored: it is neither blocked nor waited for, and a started program keeps it ignored too.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

namespace {

// The processes started and not reaped yet, for killStartedProcesses. A process is taken off under
// the lock before its ID can be reused, so a kill never reaches another process.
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

// A SIGCHLD that the tool was started with ignored would let the system reap a started program on
// its own: its end could not be waited for, and its ID could go to another process meanwhile. Set
// back to the default, which the program then inherits too.
void takeChildSignalBack() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
}

}  // namespace

// ---- the system's defaults

EnvironmentValue environment(const char* name) {
    if (const char* v = std::getenv(name)) return std::optional<std::string>(v);
    return std::optional<std::string>();
}

Result<std::vector<std::string>> arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0), argv + argc);
}

std::vector<std::string> environmentNames() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

bool isAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

std::string defaultProfileFolder() {
    return profileFolderIn(thisSystem, environment, [] {
        auto home = homeFolder(::geteuid());
        return home ? std::optional<std::string>(*home) : std::nullopt;
    });
}

bool isFolderOf(const std::string& path, UserId uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> homeFolder(UserId uid) {
    // getpwuid_r: the run's other threads may look users up too (the resolver does).
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    const std::string user = "ユーザー（UID " + std::to_string(uid) + "）";
    if (rc != 0) return Error(user + "をパスワードデータベースで引けません: " + std::strerror(rc));
    if (!found) return Error(user + "がパスワードデータベースにありません");
    const std::string home = found->pw_dir ? found->pw_dir : "";
    if (home.empty() || home.front() != '/')
        return Error(user + "のホームフォルダがパスワードデータベースにありません");
    // The home itself is never made: a missing one (such as /nonexistent) means no place.
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0)
        return Error(user + "のホームフォルダ " + home + " を使えません: " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Error(user + "のホームフォルダ " + home + " はフォルダではありません");
    return home;
}

Result<std::string> lockHome() {
    return homeFolder(::geteuid());
}

std::string lockFolder(const std::string& home) {
    // Runs from a timer, from cron and from a terminal find the same one, and no other user can
    // take its place first, as anyone could in /tmp. (/run/user/<uid> would not do: it is there
    // only while the user has a login session, so a cron run at night and a run from a terminal
    // could lock different files.)
    return (home.ends_with('/') ? home.substr(0, home.size() - 1) : home) +
           "/.local/state/zelkora-discount";
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// ---- a started program

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);

    // The program gets the signal mask and actions of a fresh process, not the tool's, which
    // keeps the stop signals blocked for its own signal thread. A stop signal that the tool was
    // started with ignored is not in the set, and stays ignored in the program too.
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
    Process process;
    process.id_ = pid;
    return process;
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
    id_ = std::exchange(other.id_, 0);
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
}

Process::~Process() = default;

void Process::stop(std::chrono::milliseconds grace) {
    using Clock = std::chrono::steady_clock;
    const auto pid = static_cast<pid_t>(id_);
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    if (reapBy(pid, Clock::now() + grace)) return;
    if (::kill(pid, SIGKILL) != 0) return;
    // Reap it so no zombie outlives the kill; give up quietly after a short while.
    reapBy(pid, Clock::now() + std::chrono::milliseconds(500));
}

std::optional<Process::End> Process::ended() {
    const auto pid = static_cast<pid_t>(id_);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    pid_t got = 0;
    {
        // Taken off the list in the same step as it is reaped, before its ID can be reused.
        std::lock_guard lock(startedMutex);
        got = ::waitpid(pid, &status, WNOHANG);
        if (got == 0) return std::nullopt;
        std::erase(started, pid);
    }
    id_ = 0;
    if (got < 0) return End{false, -1};  // not our child any more: its status is unknown
    if (WIFSIGNALED(status)) return End{true, WTERMSIG(status)};
    return End{false, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

void exitNow(int status) {
    std::_Exit(status);
}

void killStartedProcesses() {
    std::lock_guard lock(startedMutex);
    for (pid_t pid : started) ::kill(pid, SIGKILL);
}

std::string errorText(int err) {
    return std::strerror(err);
}

std::int64_t processId() {
    return ::getpid();
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// ---- the terminal

bool isTerminal(std::FILE* stream) {
    const int fd = ::fileno(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

void prepareConsole() {}

bool stderrTakesEscapes() {
    const auto term = environment("TERM");
    return ::isatty(STDERR_FILENO) == 1 && term && *term && !(*term)->empty() && **term != "dumb";
}

std::size_t terminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// ---- the stop signals

void watchStopSignals(std::function<void(int)> onSignal) {
    const sigset_t set = stopSignalSet();
    bool watched = false;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) watched = watched || sigismember(&set, sig) == 1;
    if (!watched) return;  // every one ignored
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The signals arrive on this thread, not in a handler: an ordinary thread, free to lock and
    // allocate.
    std::thread([set, onSignal = std::move(onSignal)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) onSignal(sig);
        }
    }).detach();
}

}  // namespace zelkora::platform
