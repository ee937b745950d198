// What differs between operating systems, behind one interface: a started program, the run's lock
// file, the stop signals, the terminal, folders and files, and the defaults of each system. One
// implementation per system (posix*.cpp, windows*.cpp); CMake builds the one that fits. The rest
// of the code knows no system.
//
// Paths and texts are UTF-8 everywhere; on Windows the implementation converts them at the system
// calls.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkora::platform {

// ---- the system's defaults -------------------------------------------------------------------

enum class System {
    Linux,  // and other Unix systems
    macOS,
    Windows,
};
#if defined(_WIN32)
inline constexpr System thisSystem = System::Windows;
#elif defined(__APPLE__)
inline constexpr System thisSystem = System::macOS;
#else
inline constexpr System thisSystem = System::Linux;
#endif

// The folder separator of file names the tool makes ("ZelkoraLog" + separator + name).
inline constexpr char separator = thisSystem == System::Windows ? '\\' : '/';

// The value of environment variable `name` as UTF-8; none when it is unset. Every read of the
// environment goes through here. On Windows it is read as UTF-16, whatever the code page, and
// converted strictly: a value that is not Unicode text (a lone surrogate) is an error, one line
// that names the variable. On POSIX the bytes as they are.
using EnvironmentValue = Result<std::optional<std::string>>;
EnvironmentValue environment(const char* name);

// The program's arguments after its name, as UTF-8. On Windows they are read as UTF-16 from the
// command line, whatever the code page, and converted strictly (an argument that is not Unicode
// text is an error, one line); on POSIX `argv` as it is.
Result<std::vector<std::string>> arguments(int argc, char** argv);

// The names of every variable of the process's environment, in its order, as UTF-8 (on Windows
// converted from UTF-16, a lone surrogate as U+FFFD; the hidden "=C:" entries left out).
std::vector<std::string> environmentNames();

// Whether `path` is absolute on this system: "/..." on POSIX; "C:\..." or "\\server\..." on
// Windows.
bool isAbsolutePath(const std::string& path);

// The folder under which this user's lock folder lives, the same for every run of this user: on
// POSIX the home folder that the password database gives (homeFolder); on Windows
// %LOCALAPPDATA%. An error naming what is missing when there is none.
Result<std::string> lockHome();

// The folder of this user's lock files under `home`: home/.local/state/zelkora-discount on POSIX,
// home\zelkora-discount on Windows. It is checked with ensurePrivateFolder before use.
std::string lockFolder(const std::string& home);

// The places a browser is looked for, in order, when ZELKORA_CHROME is unset; `getenv` gives the
// environment (Windows reads %ProgramFiles%, %ProgramFiles(x86)% and %LOCALAPPDATA%; one that is
// unset, unreadable or not absolute gives no place).
using Getenv = std::function<EnvironmentValue(const char* name)>;
std::vector<std::string> browserCandidates(System system, const Getenv& getenv);

// Whether `path` is a regular file (after symbolic links) that this process may start.
bool isExecutableFile(const std::string& path);

// A user, as POSIX numbers them; Windows has none of these numbers (0 there).
using UserId = std::uint32_t;

// The profile folder of a browser the tool starts, when ZELKORA_CHROME_PROFILE is unset: this
// user's own data folder (profileFolderIn with the process's environment and, on POSIX, the
// password database's home folder when HOME is not an absolute path); on Windows
// %LOCALAPPDATA%\zelkora-discount\chrome-profile. Empty when there is no home to put it in.
std::string defaultProfileFolder();

// The default profile folder on `system`, given the environment and the home folder that `home`
// gives when HOME is unset or not absolute (none: no home). Linux:
// $XDG_DATA_HOME/zelkora-discount/chrome-profile, with XDG_DATA_HOME unset, empty or not absolute
// ~/.local/share/zelkora-discount/chrome-profile; macOS ~/Library/Application
// Support/zelkora-discount/chrome-profile. Empty without a home. Not for Windows.
std::string profileFolderIn(System system, const Getenv& getenv,
                            const std::function<std::optional<std::string>()>& home);

// The profile folder that browsers the tool started used to get on Linux and macOS, in a folder
// that every user may write to: "/tmp/chrome-debug".
inline constexpr const char* kOldProfileFolder = "/tmp/chrome-debug";

// Whether `path` is a folder of user `uid` (not a symbolic link); whether anything at all stands
// at `path`. For the one-time word about the old profile folder.
bool isFolderOf(const std::string& path, UserId uid);
bool exists(const std::string& path);

// ---- a started program -----------------------------------------------------------------------

// A program this process started, with its standard streams on the null device.
class Process {
  public:
    // Starts `program` (its path used as it is, never searched for) with `args`. On POSIX it gets
    // the signal mask and actions of a fresh process; a stop signal the tool was started with
    // ignored stays ignored; a SIGCHLD the tool was started with ignored is first set back to the
    // default, so that the program's end can be waited for. On Windows it runs in a job of its
    // own with every process it starts (a browser that starts its new version after an update,
    // then ends), and the job ends them all when the tool is ended from outside (Task Manager,
    // Task Scheduler's time limit) while it still holds them.
    static Result<Process> start(const std::string& program, const std::vector<std::string>& args);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();  // leaves the program running (on Windows its job no longer ends it)
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::int64_t id() const { return id_; }

    // How a program ended: its exit status (on Windows its exit code), or on POSIX the number of
    // the signal that ended it. An exit status of -1: it ended, but its status is not known.
    struct End {
        bool bySignal = false;
        std::int64_t code = 0;
    };
    // Whether the program has ended, without waiting (POSIX waitpid with WNOHANG; Windows
    // GetExitCodeProcess, once every process of its job has ended): its end, or none while it
    // (or, on Windows, a process it started) runs. An ended program is reaped then and
    // forgotten: stop() does nothing afterwards, and killStartedProcesses never reaches its ID.
    std::optional<End> ended();

    // Asks the program to end, politely, so that it writes what it holds (SIGTERM; on Windows a
    // close of the windows of every process of its job); ends it by force when it has not ended
    // within `grace` (SIGKILL; on Windows the whole job). Waits for its end (on Windows the end
    // of every process of its job), briefly after a forced one. Its outcome is not reported.
    void stop(std::chrono::milliseconds grace);

  private:
    Process() = default;
    std::int64_t id_ = 0;
    void* handle_ = nullptr;  // Windows: the process handle
    void* job_ = nullptr;     // Windows: its job's handle, if the system gave one
};

// Ends at once (SIGKILL; TerminateProcess) every program that Process::start started and stop has
// not waited for yet; for the last moment before the tool ends at once (a second stop signal), so
// that no started browser outlives it holding the debugging port. Safe from any thread.
void killStartedProcesses();

// Ends the process at once with `status`, running no destructor and no exit handler, as
// std::_Exit does: for a fatal line and a second stop signal. A program that Process::start
// started and that has not been stopped is left running (on Windows its job no longer ends it;
// killStartedProcesses comes first where it must not outlive the tool), and on Windows the
// console gets back its output code page.
[[noreturn]] void exitNow(int status);

// The command line Windows gets for `program` and `args`: each quoted as the C runtime parses it
// back (quotes around what holds a space, a tab or a quote, or is empty; backslashes doubled
// before a quote).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// ---- the run's lock --------------------------------------------------------------------------

// An exclusive lock on a file, held while the object lives; the system drops it when the process
// ends, however it ends. The file is never inherited by a started program.
class FileLock {
  public:
    // Opens or creates `path` (only this user may read or write it; never through a symbolic
    // link) and tries to lock it without waiting. On success the file holds this process's ID.
    static Result<FileLock> take(const std::string& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return held_; }
    // When another process holds the lock: the process ID it wrote, if it has written one yet.
    std::optional<std::int64_t> holder() const { return holder_; }

  private:
    FileLock() = default;
    static void close(std::intptr_t fd);  // the system's close of a descriptor or a handle
    // The process ID that the holder wrote (digits and a line feed), if that is what `text` holds.
    static std::optional<std::int64_t> parseHolder(std::string_view text);

    std::intptr_t fd_ = -1;  // a descriptor on POSIX, a handle on Windows
    bool held_ = false;
    std::optional<std::int64_t> holder_;
};

// ---- folders and files -----------------------------------------------------------------------

// What makes a folder unfit to hold this user's private files.
struct FolderProblem {
    enum class Kind {
        Symlink,     // a symbolic link (on Windows any reparse point) stands at the path
        NotAFolder,  // something other than a folder stands there
        OtherOwner,  // the folder belongs to another user
        Writable,    // group or others may write in it
        Unusable,    // it cannot be looked at or made (the reason in `reason`)
    };
    Kind kind;
    std::string path;
    std::uint32_t owner = 0;  // OtherOwner: the owner's user ID (POSIX)
    std::uint32_t mode = 0;   // Writable: the permission bits (POSIX)
    // Unusable: the reason. On Windows, OtherOwner: the owner's account; Writable: an account
    // other than this user's that may write in it.
    std::string reason;
};

UserId currentUser();  // the effective user

// Makes sure `path` is a folder of user `uid` alone. An absent folder is made for this user alone
// (mode 0700; on Windows an access list of this user alone, not its parent's), and so are its
// missing parents; an existing one is left as it is, and is refused when it is a symbolic link,
// not a folder, another user's, or writable by group or others (on Windows: owned, or open to
// writing, by any account but this user, the system and the administrators).
std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, UserId uid);

// Makes folder `dir` and its missing parents (permission bits 755 on POSIX); an existing folder
// is fine. The error reads "mkdir <path>: <reason>".
MaybeError makeFolders(const std::string& dir);

// Creates file `path`, which must not exist yet, for reading and writing in binary mode (no line
// feed is ever turned into anything else), unbuffered, not inherited by a started program.
struct NewFile {
    std::FILE* file = nullptr;  // null on failure
    bool existed = false;       // it failed because the file exists
    std::string reason;         // why it failed
};
NewFile createNewFile(const std::string& path);

// Reads the whole of regular file `path` into `content` (reused), refusing more than `limit`
// bytes. Nothing but a regular file is opened (a named pipe would block its reader, a device may
// never end). The failure's reason when it cannot.
struct ReadFailure {
    enum class Kind { System, NotRegular, TooLarge } kind;
    std::string reason;      // System: the system's text
    std::uint64_t size = 0;  // TooLarge: the bytes seen
};
std::optional<ReadFailure> readFile(const std::string& path, std::string& content,
                                    std::uint64_t limit);

// The entries of folder `dir` but "." and "..".
struct FolderEntry {
    std::string name;
    bool isFolder = false;  // as far as the listing tells
};
Result<std::vector<FolderEntry>> listFolder(const std::string& dir);

// Writes `content` into a new file `temporary` (binary) and puts it in place of `path` at once.
// The error reads "<step>: <reason>" (step: open, write, close, rename); the temporary file is
// gone after a failure. On Windows a `path` that another program holds open without letting it
// be replaced (a sharing violation) gives an error of kind ErrorKind::Held.
MaybeError replaceFile(const std::string& temporary, const std::string& path,
                       std::string_view content);

// The system's text for error number `err` (errno).
std::string errorText(int err);

// This process's ID.
std::int64_t processId();

// The local time of `when`.
std::tm localTime(std::time_t when);

// ---- the terminal ----------------------------------------------------------------------------

// Whether `stream` is a terminal (on Windows: a console).
bool isTerminal(std::FILE* stream);

// Called once at the start of each program: on Windows it sets the console's output to UTF-8,
// turns on its escape sequences where it takes them, and puts standard output and standard error
// in binary mode (a line ends with a line feed alone, as on POSIX); the console's code page and
// mode are put back when the program ends (its return from main, exit, exitNow). Nothing on
// POSIX.
void prepareConsole();

// Whether standard error can show a status line drawn in place: a terminal whose TERM is set and
// not "dumb" on POSIX; a console that took escape sequences on Windows.
bool stderrTakesEscapes();

// The width of the terminal standard error is on; 80 when it cannot be told.
std::size_t terminalColumns();

// ---- the stop signals ------------------------------------------------------------------------

// The stop signals, as POSIX numbers: a console's Ctrl-C, Ctrl-Break and close come as SIGINT.
// SIGHUP (a closed terminal) is POSIX's alone.
inline constexpr int kSigHup = 1;
inline constexpr int kSigInt = 2;
inline constexpr int kSigTerm = 15;

// Starts watching for the stop signals: each one that comes calls `onSignal` with its number, on
// a thread of its own (never in a signal handler, so it may lock and allocate). POSIX: SIGHUP,
// SIGINT and SIGTERM less those the process was started with ignored, blocked in the calling
// thread and so in every thread started after it (call first thing in main); Windows: Ctrl-C,
// Ctrl-Break, the console's close, and a sign-out or a shutdown (through a hidden window of its
// own, as Windows tells a program that uses windows; see onConsoleEvent). `onSignal` may end the
// process.
void watchStopSignals(std::function<void(int signal)> onSignal);

#ifdef _WIN32
// The console's handler, as Windows calls it with `event` (CTRL_C_EVENT to CTRL_SHUTDOWN_EVENT):
// Ctrl-C and Ctrl-Break stop the run; on a close of the console, a sign-out or a shutdown, which
// Windows ends the process about 5 s after, it also lets the run's end actions take at most 3 s,
// then ends at once every program Process::start started and stop has not waited for yet, before
// it returns. Declared here for the tests, which cannot close a console under Wine.
int __stdcall onConsoleEvent(unsigned long event);
#endif

#ifndef _WIN32
// The home folder of user `uid` from the password database: not $HOME, which a cron job, sudo or
// a service manager may set otherwise, so that every run of this user finds the same lock. An
// error when the user has no entry, or its home is not an absolute path to an existing folder.
Result<std::string> homeFolder(UserId uid);

// The signals that ask for a clean stop: SIGHUP, SIGINT and SIGTERM, less those that the process
// was started with ignored (nohup), which stay ignored.
sigset_t stopSignalSet();
#endif

}  // namespace zelkora::platform
