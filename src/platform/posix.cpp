// Linux, macOS and other Unix systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.hpp"

extern char** environ;

namespace zelkora::platform {

sigset_t stopSignalSet() {
    // One that the tool was started with ignored (nohup, the background of a script) stays
    // ignored: it is neither blocked nor waited for, and a started program keeps it ignored too.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM}) {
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

FolderProblem problem(FolderProblem::Kind kind, const std::string& path, std::uint32_t owner = 0,
                      std::uint32_t mode = 0, std::string reason = {}) {
    return {kind, path, owner, mode, std::move(reason)};
}

FolderProblem unusable(const std::string& path, int err) {
    return problem(FolderProblem::Kind::Unusable, path, 0, 0, std::strerror(err));
}

// Makes `path` with mode 0700 exactly (whatever the umask), and its missing parents the same way.
// A folder that another process made first is fine: the caller looks at it afterwards.
std::optional<FolderProblem> makePrivateFolder(const std::string& path) {
    for (std::size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // Only the folder just made gets its mode set, through a descriptor that does not
            // follow a link put in its place.
            const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, 0700);
                ::close(fd);
            }
        } else if (errno != EEXIST) {
            return unusable(prefix, errno);
        }
    }
    return std::nullopt;
}

Error osError(const std::string& op, const std::string& path, int err) {
    return Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

// ---- the system's defaults

EnvironmentValue environment(const char* name) {
    if (const char* v = std::getenv(name)) return std::optional<std::string>(v);
    return std::optional<std::string>();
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
    // keeps SIGINT and SIGTERM blocked for its own signal thread. A stop signal that the tool was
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

void killStartedProcesses() {
    std::lock_guard lock(startedMutex);
    for (pid_t pid : started) ::kill(pid, SIGKILL);
}

// ---- the run's lock

Result<FileLock> FileLock::take(const std::string& path) {
    // O_NONBLOCK: a FIFO in its place must not hold the run up; it is refused below.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return Error(path + ": " + std::strerror(errno));
    FileLock lock;
    lock.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Error(path + ": not a regular file of this user");
    // A hard link would have the PID written over another file (none: it was removed meanwhile,
    // and a lock on it would shut no one out).
    if (st.st_nlink != 1)
        return Error(path + ": not a file with a single link (" + std::to_string(st.st_nlink) +
                     " links)");
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock.held_ = true;
        // The ID for a run that finds the lock taken; a failure to write it only loses that.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        return lock;
    }
    if (errno != EWOULDBLOCK) return Error(path + ": " + std::strerror(errno));
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) lock.holder_ = parseHolder(std::string_view(buf, static_cast<std::size_t>(n)));
    return lock;
}

void FileLock::close(std::intptr_t fd) {
    ::close(static_cast<int>(fd));  // closing the last descriptor drops the lock
}

// ---- folders and files

UserId currentUser() {
    return ::geteuid();
}

std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, UserId uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return unusable(path, errno);
        if (auto failed = makePrivateFolder(path)) return failed;
        if (::lstat(path.c_str(), &st) != 0) return unusable(path, errno);
    }
    using Kind = FolderProblem::Kind;
    if (S_ISLNK(st.st_mode)) return problem(Kind::Symlink, path);
    if (!S_ISDIR(st.st_mode)) return problem(Kind::NotAFolder, path);
    if (st.st_uid != uid) return problem(Kind::OtherOwner, path, st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return problem(Kind::Writable, path, st.st_uid, st.st_mode);
    return std::nullopt;
}

MaybeError makeFolders(const std::string& dir) {
    for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return osError("mkdir", prefix, ENOTDIR);
        }
        return osError("mkdir", prefix, err);
    }
    return std::nullopt;
}

NewFile createNewFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {nullptr, errno == EEXIST, std::strerror(errno)};
    std::FILE* file = ::fdopen(fd, "w+");
    if (!file) {
        const int err = errno;
        ::close(fd);
        return {nullptr, false, std::strerror(err)};
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return {file, false, {}};
}

std::optional<ReadFailure> readFile(const std::string& path, std::string& content,
                                    std::uint64_t limit) {
    using Kind = ReadFailure::Kind;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ReadFailure{Kind::System, std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return ReadFailure{Kind::NotRegular, {}};
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return ReadFailure{Kind::TooLarge, {}, static_cast<std::uint64_t>(st.st_size)};
    // Without blocking, should the name have become something else since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ReadFailure{Kind::System, std::strerror(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return ReadFailure{Kind::System, std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return ReadFailure{Kind::NotRegular, {}};
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) {  // it grew while being read: up to one byte past the limit
            if (got > limit) return ReadFailure{Kind::TooLarge, {}, got};
            content.resize(std::min<std::uint64_t>(got + 65536, limit + 1));
        }
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadFailure{Kind::System, std::strerror(errno)};
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
    struct Closer {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
    if (!d) return Error(std::strerror(errno));
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) return Error(std::strerror(errno));
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({name, e->d_type == DT_DIR});
    }
    return entries;
}

MaybeError replaceFile(const std::string& temporary, const std::string& path,
                       std::string_view content) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error(std::strerror(errno));
    auto fail = [&](const std::string& op, int err) {
        ::unlink(temporary.c_str());
        return Error(op + ": " + std::strerror(err));
    };
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("close", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename", errno);
    return std::nullopt;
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
    if (!sigismember(&set, SIGINT) && !sigismember(&set, SIGTERM)) return;  // both ignored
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
