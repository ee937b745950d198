// One run per debugging endpoint at a time, and the folders that must belong to this user alone
// (the lock's folder in the home folder, the profile folder of a browser the tool starts).
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"

namespace zelkora::app {

// The exit status of a run that found another run at work on the same endpoint: "try again later"
// (EX_TEMPFAIL).
inline constexpr int kExitBusy = 75;

// What makes a folder unfit to hold this user's private files, in the tool's words.
struct FolderProblem : platform::FolderProblem {
    // One Japanese phrase naming the problem, with the path.
    std::string text() const;
};

// Makes sure `path` is a folder of user `uid` alone. An absent folder is made with mode 0700 (and
// so are its missing parents); an existing one is left as it is, and is refused when it is a
// symbolic link, not a folder, another user's, or writable by group or others.
std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, platform::UserId uid);

#ifndef _WIN32
// The home folder of user `uid` from the password database (platform::homeFolder).
using platform::homeFolder;
#endif

// The folder of this user's lock files under `home` (platform::lockFolder): on POSIX
// ~/.local/state/zelkora-discount under the home folder of the password database, on Windows
// %LOCALAPPDATA%\zelkora-discount; ensurePrivateFolder makes (0700, with its missing parents) and
// checks it.
using platform::lockFolder;

// An exclusive lock on a lock file, held while the object lives; the system drops it when the
// process ends, however it ends. The file is never inherited by a started program. On success the
// file holds this process's ID; a run that finds it taken reads that ID (holder()).
using RunLock = platform::FileLock;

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
