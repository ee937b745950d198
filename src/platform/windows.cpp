// Windows (10 and later). Paths reach the system as UTF-16, converted from the tool's UTF-8.
// The started programs are in windows_process.cpp, folders, files and the run's lock in
// windows_files.cpp.
#include "platform/windows_impl.hpp"
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelkora::platform {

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

// The path that the system's file calls get for `path`: as it is, or, when its full form is
// too long for the system's 260 characters (248 for a folder), that full form as "\\?\C:\..."
// or "\\?\UNC\server\share\...", which has no such limit whatever the system's policy.
std::wstring fsPath(const std::string& path) {
    constexpr std::size_t kShortEnough = 248;
    std::wstring w = wide(path);
    if (w.empty() || w.starts_with(L"\\\\?\\")) return w;
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n < kShortEnough) return w;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return w;
    full.resize(n);
    if (full.size() < kShortEnough || full.starts_with(L"\\\\.\\")) return w;  // a device
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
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

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

namespace {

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

std::atomic<bool> consoleTakesEscapes{false};

// The console as the tool found it, put back when the tool ends: its output code page (0: not
// changed) and standard error's mode (taken only when the tool changed it).
std::atomic<UINT> consoleCodePage{0};
std::atomic<bool> consoleModeChanged{false};
DWORD consoleMode = 0;

}  // namespace

void restoreConsole() {
    if (const UINT page = consoleCodePage.exchange(0)) ::SetConsoleOutputCP(page);
    if (consoleModeChanged.exchange(false))
        ::SetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), consoleMode);
}

namespace {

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

Result<std::vector<std::string>> arguments(int, char**) {
    // Read as UTF-16, as the environment is: the C runtime's argv is in the ANSI code page
    // wherever the manifest's UTF-8 is not honoured (before Windows 10 1903, or by policy).
    int count = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wargv) return Error("the command line: " + lastErrorText());
    struct Free {
        wchar_t** p;
        ~Free() { ::LocalFree(p); }
    } free{wargv};
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        const std::wstring w(wargv[i]);
        auto text = strictNarrow(w);
        if (!text)
            return Error("an argument must be Unicode text, not \"" + narrow(w.data(), w.size()) +
                         "\"");
        args.push_back(std::move(*text));
    }
    return args;
}

std::vector<std::string> environmentNames() {
    std::vector<std::string> names;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return names;
    // "NAME=value" entries one after another, each ended by a null, the block by another.
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        if (*entry == L'=') continue;  // a drive's current folder ("=C:=C:\work")
        const wchar_t* equals = std::wcschr(entry, L'=');
        names.push_back(
            narrow(entry, equals ? static_cast<std::size_t>(equals - entry) : std::wcslen(entry)));
    }
    ::FreeEnvironmentStringsW(block);
    return names;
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
    const DWORD attributes = ::GetFileAttributesW(fsPath(path).c_str());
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
    // The programs that the console runs after the tool get it back as it was: at the tool's
    // return from main, its exit, or exitNow.
    const UINT page = ::GetConsoleOutputCP();
    if (page != 0 && page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) consoleCodePage = page;
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != INVALID_HANDLE_VALUE && err != nullptr && ::GetConsoleMode(err, &mode)) {
        consoleTakesEscapes = ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        if (consoleTakesEscapes && !(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            consoleMode = mode;
            consoleModeChanged = true;
        }
    }
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(restoreConsole); });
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
