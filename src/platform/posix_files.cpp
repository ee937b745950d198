// Linux, macOS and other Unix systems: folders and files (a folder of this user's alone, new
// files, reads within a limit, listings, replacements) and the run's lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/platform.hpp"

namespace zelkora::platform {

namespace {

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

}  // namespace zelkora::platform
