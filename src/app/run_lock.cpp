#include "app/run_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/run_log.hpp"

namespace zelkora::app {

namespace {

std::string octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

FolderProblem problem(FolderProblem::Kind kind, const std::string& path, uid_t owner = 0,
                      mode_t mode = 0, std::string reason = {}) {
    return {kind, path, owner, mode, std::move(reason)};
}

FolderProblem unusable(const std::string& path, int err) {
    return problem(FolderProblem::Kind::Unusable, path, 0, 0, std::strerror(err));
}

// Makes `path` with mode 0700 exactly (whatever the umask), and its missing parents the same way.
// A folder that another process made first is fine: the caller looks at it afterwards.
std::optional<FolderProblem> makeFolder(const std::string& path) {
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

}  // namespace

std::string FolderProblem::text() const {
    switch (kind) {
        case Kind::Symlink:
            return path + " はシンボリックリンクです";
        case Kind::NotAFolder:
            return path + " はフォルダではありません";
        case Kind::OtherOwner:
            return path + " は別のユーザー（UID " + std::to_string(owner) + "）のフォルダです";
        case Kind::Writable:
            return path + " はグループか他のユーザーが書き込めます（モード " + octal(mode) + "）";
        case Kind::Unusable:
            break;
    }
    return path + " を使えません: " + reason;
}

std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return unusable(path, errno);
        if (auto failed = makeFolder(path)) return failed;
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

Result<std::string> homeFolder(uid_t uid) {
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

std::string lockFolder(const std::string& home) {
    return (home.ends_with('/') ? home.substr(0, home.size() - 1) : home) +
           "/.local/state/zelkora-discount";
}

Result<RunLock> RunLock::take(const std::string& path) {
    // O_NONBLOCK: a FIFO in its place must not hold the run up; it is refused below.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return Error(path + ": " + std::strerror(errno));
    RunLock lock;
    lock.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return Error(path + ": not a regular file of this user");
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
    if (n > 0) {
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(buf, buf + n, pid);
        if (ec == std::errc() && pid > 0 && end != buf + n && *end == '\n') lock.holder_ = pid;
    }
    return lock;
}

RunLock::RunLock(RunLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      holder_(std::exchange(other.holder_, std::nullopt)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
        holder_ = std::exchange(other.holder_, std::nullopt);
    }
    return *this;
}

RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
}

RunLockOutcome lockEndpoint(const config::Settings& settings) {
    auto home = homeFolder(::geteuid());
    if (!home) {
        runlog::print("実行中の印（ロックファイル）のフォルダを決められません: " +
                      home.error().message());
        return {std::nullopt, 1};
    }
    return lockEndpoint(settings, *home);
}

RunLockOutcome lockEndpoint(const config::Settings& settings, const std::string& home) {
    const uid_t uid = ::geteuid();
    const std::string folder = lockFolder(home);
    if (auto problem = ensurePrivateFolder(folder, uid)) {
        runlog::print("実行中の印（ロックファイル）のフォルダを使えません: " + problem->text() +
                      "。取り除いてから、もう一度実行してください");
        return {std::nullopt, 1};
    }
    // One file per endpoint: runs against other ports do not wait for each other.
    const std::string endpoint = settings.debugEndpoint();
    std::string name = "zelkora-discount-" + endpoint + ".lock";
    for (char& c : name)
        if (c == ':') c = '-';
    auto lock = RunLock::take(folder + "/" + name);
    if (!lock) {
        runlog::print("実行中の印（ロックファイル）を作れません: " + lock.error().message());
        return {std::nullopt, 1};
    }
    if (!lock->held()) {
        const auto pid = lock->holder();
        runlog::print(endpoint + " のブラウザで別の実行が進行中です" +
                      (pid ? "（PID " + std::to_string(*pid) + "）" : std::string()) +
                      "。終わってから、もう一度実行してください");
        return {std::nullopt, kExitBusy};
    }
    return {std::move(*lock), 0};
}

}  // namespace zelkora::app
