// One run per debugging endpoint at a time, and the folders that must belong to this user alone
// (the lock's folder in the home folder, the profile folder of a browser the tool starts).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"

namespace zelkora::app {

// The exit status of a run that found another run at work on the same endpoint: "try again later"
// (EX_TEMPFAIL).
inline constexpr int kExitBusy = 75;

// What makes a folder unfit to hold this user's private files.
struct FolderProblem {
    enum class Kind {
        Symlink,     // a symbolic link stands at the path
        NotAFolder,  // something other than a folder stands there
        OtherOwner,  // the folder belongs to another user
        Writable,    // group or others may write in it
        Unusable,    // it cannot be looked at or made (the reason in `reason`)
    };
    Kind kind;
    std::string path;
    uid_t owner = 0;  // OtherOwner
    mode_t mode = 0;  // Writable: the permission bits
    std::string reason;

    // One Japanese phrase naming the problem, with the path.
    std::string text() const;
};

// Makes sure `path` is a folder of user `uid` alone. An absent folder is made with mode 0700 (and
// so are its missing parents); an existing one is left as it is, and is refused when it is a
// symbolic link, not a folder, another user's, or writable by group or others.
std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, uid_t uid);

// The home folder of user `uid` from the password database: not $HOME, which a cron job, sudo or
// a service manager may set otherwise, so that every run of this user finds the same lock. An
// error when the user has no entry, or its home is not an absolute path to an existing folder.
Result<std::string> homeFolder(uid_t uid);

// The folder of this user's lock files: ~/.local/state/zelkora-discount under `home`, which
// ensurePrivateFolder makes (0700, with its missing parents) and checks. Runs from a timer, from
// cron and from a terminal find the same one, and no other user can take its place first, as
// anyone could in /tmp. (/run/user/<uid> would not do: it is there only while the user has a login
// session, so a cron run at night and a run from a terminal could lock different files.)
std::string lockFolder(const std::string& home);

// An exclusive flock on a lock file, held while the object lives; the kernel drops it when the
// process ends, however it ends. The file is never inherited by a started program.
class RunLock {
  public:
    // Opens or creates `path` (mode 0600, never through a symbolic link) and tries to lock it
    // without waiting. On success the file holds this process's ID.
    static Result<RunLock> take(const std::string& path);

    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    bool held() const { return held_; }
    // When another process holds the lock: the process ID it wrote, if it has written one yet.
    std::optional<pid_t> holder() const { return holder_; }

  private:
    RunLock() = default;
    int fd_ = -1;
    bool held_ = false;
    std::optional<pid_t> holder_;
};

// The run's lock on its debugging endpoint, or the exit status of a run that must not go on after
// the one line that says why it cannot have it: kExitBusy while another run holds it, 1 when it
// cannot be taken at all.
struct RunLockOutcome {
    std::optional<RunLock> lock;
    int status = 0;
};
RunLockOutcome lockEndpoint(const config::Settings& settings);
// The same with the lock folder under `home` rather than this user's home folder.
RunLockOutcome lockEndpoint(const config::Settings& settings, const std::string& home);

}  // namespace zelkora::app
