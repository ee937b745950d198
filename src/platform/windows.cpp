// Windows (10 and later). Paths reach the system as UTF-16, converted from the tool's UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace zelkora::platform {

namespace {

// `s` in UTF-16; empty when it is not UTF-8, so that the system call it goes to fails rather than
// reach a file of another name (U+FFFD in place of each bad byte).
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int size = static_cast<int>(s.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), size, w.data(), n) != n)
        return {};
    return w;
}

std::string narrow(const wchar_t* w, std::size_t size) {
    if (size == 0) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), s.data(), n, nullptr, nullptr);
    return s;
}

// `w` in UTF-8; none when it is not Unicode text (a lone surrogate), which the lenient narrow would
// turn into U+FFFD.
std::optional<std::string> strictNarrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int size = static_cast<int>(w.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), size, nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string s(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), size, s.data(), n, nullptr,
                              nullptr) != n)
        return std::nullopt;
    return s;
}

// The system's text of a Windows error code, without its closing line break.
std::string systemText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n ? narrow(buffer, n) : "error " + std::to_string(code);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string lastErrorText() {
    return systemText(::GetLastError());
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
};

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

// Where the folders of `path` start: after "C:\" or after "\\server\share\".
std::size_t firstFolder(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && isSeparator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t pos = path.find_first_of("\\/", 2);                          // after server
        if (pos != std::string::npos) pos = path.find_first_of("\\/", pos + 1);  // after share
        return pos == std::string::npos ? path.size() : pos + 1;
    }
    return 0;
}

// Makes `path` and its missing parents; the failing folder and the system's text on failure.
std::optional<std::pair<std::string, std::string>> createFolders(const std::string& path) {
    for (std::size_t pos = firstFolder(path); pos <= path.size();) {
        std::size_t end = path.find_first_of("\\/", pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) {
            const std::string prefix = path.substr(0, end);
            if (!::CreateDirectoryW(wide(prefix).c_str(), nullptr)) {
                const DWORD err = ::GetLastError();
                const DWORD attributes = ::GetFileAttributesW(wide(prefix).c_str());
                if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
                    return std::pair{prefix, systemText(err)};
                if (attributes == INVALID_FILE_ATTRIBUTES)
                    return std::pair{prefix, systemText(err)};
                if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
                    return std::pair{prefix, systemText(ERROR_DIRECTORY)};
            }
        }
        pos = end + 1;
    }
    return std::nullopt;
}

// %LOCALAPPDATA%, or its usual place under %USERPROFILE%.
std::optional<std::string> localAppData() {
    // One that is unset, not Unicode text or not absolute is passed over.
    auto absolute = [](const char* name) -> std::optional<std::string> {
        auto value = environment(name);
        if (value && *value && isAbsolutePath(**value)) return **value;
        return std::nullopt;
    };
    if (auto local = absolute("LOCALAPPDATA")) return *local;
    if (auto home = absolute("USERPROFILE")) return *home + "\\AppData\\Local";
    return std::nullopt;
}

// The processes started and not waited for yet, for killStartedProcesses.
std::mutex startedMutex;
std::vector<DWORD> started;

std::atomic<bool> consoleTakesEscapes{false};

// The part of the 5 s that Windows gives after a console's close, a sign-out or a shutdown that
// the run's end actions may take.
constexpr DWORD kEndActionsLimit = 3000;
constexpr const wchar_t* kSessionWindowClass = L"zelkora-discount end of session";

std::function<void(int)>& stopAction() {
    static std::function<void(int)> action;
    return action;
}

void stop() {
    if (stopAction()) stopAction()(kSigInt);
}

// The console was closed, or the user signs out, or Windows shuts down: Windows ends the process
// about 5 s from now, or as soon as this returns. The run takes its end actions meanwhile and
// exits by itself once they are done; when they take longer (the tab's close, then the browser's
// grace), a browser the run started is ended at once after 3 s, as a second Ctrl-C does, so that
// none is left holding the debugging port and the profile.
void endBeforeWindowsDoes() {
    // A close of the console and a sign-out may come together: one stop, not a second one.
    static std::atomic<int> ending{0};
    if (ending++ == 0) stop();
    ::Sleep(kEndActionsLimit);
    killStartedProcesses();
    --ending;
}

// Sign-out and shutdown reach a program that uses windows (this one does: it closes the
// browser's) as messages to its top-level windows, not as console events: a hidden window of its
// own takes them.
LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam) endBeforeWindowsDoes();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

void watchEndOfSession() {
    std::thread([] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = onWindowMessage;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kSessionWindowClass;
        if (!::RegisterClassW(&windowClass)) return;
        // Never shown. Without a display (a service's desktop) there may be none: then only the
        // console's events are taken.
        if (!::CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, windowClass.hInstance, nullptr))
            return;
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    }).detach();
}

}  // namespace

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            stop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            endBeforeWindowsDoes();
            return TRUE;
        default:
            return FALSE;
    }
}

namespace {

struct WindowSearch {
    DWORD processId;
    int closed = 0;
};

BOOL CALLBACK closeWindowOf(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && ::PostMessageW(window, WM_CLOSE, 0, 0)) ++search->closed;
    return TRUE;
}

}  // namespace

// ---- the system's defaults

EnvironmentValue environment(const char* name) {
    // Read as UTF-16: the C runtime's getenv would give it in the ANSI code page wherever the
    // manifest's UTF-8 is not honoured, and a character outside that page would become another.
    const std::wstring wname = wide(name);
    std::wstring value;
    for (DWORD size = 256;;) {
        value.resize(size);
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
        if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return std::optional<std::string>();
        if (got < size) {  // the length without the closing null; otherwise the size it needs
            value.resize(got);
            break;
        }
        size = got;  // it may grow again meanwhile: read again
    }
    if (auto text = strictNarrow(value)) return std::optional<std::string>(std::move(*text));
    return Error(std::string(name) + " must be Unicode text, not \"" +
                 narrow(value.data(), value.size()) + "\"");
}

bool isAbsolutePath(const std::string& path) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && isSeparator(path[2]);
    const bool share = path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
    return drive || share;
}

std::string defaultProfileFolder() {
    return localAppData().value_or("C:") + "\\zelkora-discount\\chrome-profile";
}

Result<std::string> lockHome() {
    if (auto local = localAppData()) return *local;
    return Error("%LOCALAPPDATA% も %USERPROFILE% もありません");
}

std::string lockFolder(const std::string& home) {
    return (isSeparator(home.back()) ? home.substr(0, home.size() - 1) : home) +
           "\\zelkora-discount";
}

bool isExecutableFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isFolderOf(const std::string& path, UserId) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool exists(const std::string& path) {
    return ::GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ---- a started program

Result<Process> Process::start(const std::string& program, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in, out;
    in.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr);
    out.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
    if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE)
        return Error(program + ": " + lastErrorText());

    // The program inherits these two handles and no other: not the tool's standard output when
    // it is a pipe, whose reader would otherwise wait for the browser's end too.
    HANDLE inherited[] = {in.h, out.h};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return Error(program + ": " + lastErrorText());
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
    } attributeList{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        return Error(program + ": " + lastErrorText());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.h;
    startup.StartupInfo.hStdOutput = out.h;
    startup.StartupInfo.hStdError = out.h;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    std::wstring commandLine = wide(windowsCommandLine(program, args));
    // The program's own path, never a search; a group of its own, so a Ctrl-C in the tool's
    // console reaches the tool alone, which ends the browser itself.
    std::lock_guard lock(startedMutex);
    if (!::CreateProcessW(
            wide(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
            CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
            nullptr, nullptr, &startup.StartupInfo, &info))
        return Error(program + ": " + lastErrorText());
    ::CloseHandle(info.hThread);
    started.push_back(info.dwProcessId);
    Process process;
    process.id_ = info.dwProcessId;
    process.handle_ = info.hProcess;
    return process;
}

Process::Process(Process&& other) noexcept
    : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, nullptr)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        if (handle_) ::CloseHandle(handle_);
        id_ = std::exchange(other.id_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Process::~Process() {
    if (handle_) ::CloseHandle(handle_);
}

void Process::stop(std::chrono::milliseconds grace) {
    if (!handle_) return;
    struct Forget {  // once stopped, never killed again by killStartedProcesses
        DWORD id;
        ~Forget() {
            std::lock_guard lock(startedMutex);
            std::erase(started, id);
        }
    } forget{static_cast<DWORD>(id_)};
    if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return;  // ended already
    // Closing its windows is what a person would do: the browser writes its profile and ends.
    WindowSearch search{static_cast<DWORD>(id_)};
    ::EnumWindows(closeWindowOf, reinterpret_cast<LPARAM>(&search));
    if (::WaitForSingleObject(handle_, static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0) return;
    ::TerminateProcess(handle_, 1);
    ::WaitForSingleObject(handle_, 500);
}

std::optional<Process::End> Process::ended() {
    if (!handle_ || ::WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(handle_, &code) != 0;
    {
        std::lock_guard lock(startedMutex);
        std::erase(started, static_cast<DWORD>(id_));
    }
    ::CloseHandle(std::exchange(handle_, nullptr));
    id_ = 0;
    return End{false, known ? static_cast<std::int64_t>(code) : -1};
}

void killStartedProcesses() {
    std::lock_guard lock(startedMutex);
    for (DWORD id : started) {
        HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (!h) continue;
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 500);  // gone, with its hold on the port and the profile
        ::CloseHandle(h);
    }
}

// ---- the run's lock

// The lock is on one byte far past the process ID the file holds, so that another run can still
// read the ID (a locked range cannot be read on Windows).
constexpr DWORD kLockOffset = 0x40000000;

Result<FileLock> FileLock::take(const std::string& path) {
    // Not inheritable (no security attributes); a reparse point is opened as itself and refused.
    HANDLE h =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(path + ": " + lastErrorText());
    FileLock lock;
    lock.fd_ = reinterpret_cast<std::intptr_t>(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Error(path + ": not a regular file of this user");
    OVERLAPPED at{};
    at.Offset = kLockOffset;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        lock.held_ = true;
        // The ID for a run that finds the lock taken; a failure to write it only loses that.
        const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
        DWORD written = 0;
        OVERLAPPED start{};
        if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(h))
            ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, &start);
        return lock;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
        return Error(path + ": " + systemText(err));
    char buf[32];
    DWORD n = 0;
    OVERLAPPED start{};
    if (::ReadFile(h, buf, sizeof buf - 1, &n, &start) && n > 0)
        lock.holder_ = parseHolder(std::string_view(buf, n));
    return lock;
}

void FileLock::close(std::intptr_t fd) {
    ::CloseHandle(reinterpret_cast<HANDLE>(fd));  // the lock goes with the handle
}

// ---- folders and files

UserId currentUser() {
    return 0;
}

std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, UserId) {
    using Kind = FolderProblem::Kind;
    DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return FolderProblem{Kind::Unusable, path, 0, 0, systemText(err)};
        if (auto failed = createFolders(path))
            return FolderProblem{Kind::Unusable, failed->first, 0, 0, failed->second};
        attributes = ::GetFileAttributesW(wide(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return FolderProblem{Kind::Unusable, path, 0, 0, lastErrorText()};
    }
    // Who may reach the folder is its access list's to say, inherited from the user's own
    // %LOCALAPPDATA%; the owner and the mode are POSIX's, not checked here.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FolderProblem{Kind::Symlink, path};
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FolderProblem{Kind::NotAFolder, path};
    return std::nullopt;
}

MaybeError makeFolders(const std::string& dir) {
    if (auto failed = createFolders(dir))
        return Error("mkdir " + failed->first + ": " + failed->second);
    return std::nullopt;
}

NewFile createNewFile(const std::string& path) {
    HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return {nullptr, err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS, systemText(err)};
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return {nullptr, false, std::strerror(errno)};
    }
    std::FILE* file = ::_fdopen(fd, "w+b");
    if (!file) {
        const int err = errno;
        ::_close(fd);
        return {nullptr, false, std::strerror(err)};
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    return {file, false, {}};
}

std::optional<ReadFailure> readFile(const std::string& path, std::string& content,
                                    std::uint64_t limit) {
    using Kind = ReadFailure::Kind;
    Handle file;
    file.h = ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) return ReadFailure{Kind::System, lastErrorText()};
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ReadFailure{Kind::NotRegular, {}};
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) return ReadFailure{Kind::TooLarge, {}, size};
    content.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    for (;;) {
        if (got == content.size()) {  // it grew while being read: up to one byte past the limit
            if (got > limit) return ReadFailure{Kind::TooLarge, {}, got};
            content.resize(std::min<std::uint64_t>(got + 65536, limit + 1));
        }
        DWORD n = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - got, 1u << 30));
        if (!::ReadFile(file.h, content.data() + got, want, &n, nullptr))
            return ReadFailure{Kind::System, lastErrorText()};
        if (n == 0) break;
        got += n;
    }
    content.resize(got);
    return std::nullopt;
}

Result<std::vector<FolderEntry>> listFolder(const std::string& dir) {
    WIN32_FIND_DATAW found{};
    std::string pattern = dir;
    if (pattern.empty() || !isSeparator(pattern.back())) pattern += '\\';
    pattern += '*';
    HANDLE search = ::FindFirstFileW(wide(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return Error(lastErrorText());
    std::vector<FolderEntry> entries;
    do {
        const std::string name = narrow(found.cFileName, std::wcslen(found.cFileName));
        if (name == "." || name == "..") continue;
        entries.push_back({name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(search, &found));
    const DWORD err = ::GetLastError();
    ::FindClose(search);
    if (err != ERROR_NO_MORE_FILES) return Error(systemText(err));
    return entries;
}

MaybeError replaceFile(const std::string& temporary, const std::string& path,
                       std::string_view content) {
    const std::wstring wtemp = wide(temporary);
    HANDLE h = ::CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error(lastErrorText());
    auto fail = [&](const std::string& op, DWORD err) {
        ::DeleteFileW(wtemp.c_str());
        return Error(op + ": " + systemText(err));
    };
    for (std::size_t done = 0; done < content.size();) {
        DWORD n = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        if (!::WriteFile(h, content.data() + done, want, &n, nullptr)) {
            const DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return fail("write", err);
        }
        done += n;
    }
    if (!::CloseHandle(h)) return fail("close", ::GetLastError());
    if (!::MoveFileExW(wtemp.c_str(), wide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("rename", ::GetLastError());
    return std::nullopt;
}

std::string errorText(int err) {
    return std::strerror(err);
}

std::int64_t processId() {
    return ::GetCurrentProcessId();
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

// ---- the terminal

bool isTerminal(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return false;
    // A console, not just a character device (_isatty says yes to NUL too).
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void prepareConsole() {
    ::SetConsoleOutputCP(CP_UTF8);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != INVALID_HANDLE_VALUE && err != nullptr && ::GetConsoleMode(err, &mode))
        consoleTakesEscapes = ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    // Lines end with a line feed alone, as the tool writes them, wherever the output goes.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool stderrTakesEscapes() {
    return consoleTakesEscapes.load();
}

std::size_t terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return static_cast<std::size_t>(width);
    }
    return 80;
}

// ---- the stop signals

void watchStopSignals(std::function<void(int)> onSignal) {
    stopAction() = std::move(onSignal);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    watchEndOfSession();
}

}  // namespace zelkora::platform
