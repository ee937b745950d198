// The Windows side of the platform seam, run under Wine: the defaults under %LOCALAPPDATA%, the
// run's lock, files that keep their line feeds, a started program that holds only its standard
// handles and is ended, the console's close, and the environment read as Unicode.
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/arguments.hpp"
#include "app/market.hpp"
#include "app/run_lock.hpp"
#include "config/config.hpp"

namespace zelkora::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
    std::string path;
    TempFolder() {
        path = (fs::temp_directory_path() /
                ("zelkora-test-" + std::to_string(processId()) + "-" + std::to_string(counter++)))
                   .string();
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    static inline int counter = 0;
};

std::string bytesOf(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WindowsDefaults, ProfileAndLockUnderLocalAppData) {
    const auto read = environment("LOCALAPPDATA");
    ASSERT_TRUE(read.ok() && read->has_value());
    const auto& local = *read;
    EXPECT_EQ(defaultProfileFolder(), *local + "\\zelkora-discount\\chrome-profile");
    EXPECT_EQ(lockHome().ok() ? *lockHome() : "", *local);
    EXPECT_EQ(lockFolder(*local), *local + "\\zelkora-discount");
    EXPECT_EQ(config::Settings().chromeProfile, defaultProfileFolder());
    EXPECT_FALSE(app::ensurePrivateFolder(lockFolder(*local), currentUser()).has_value());

    const struct {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:\\Users\\a", true}, {"d:/profile", true},  {"\\\\server\\share\\p", true},
        {"C:profile", false},   {"\\no-drive", false}, {"profile", false},
        {"/tmp/chrome", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(WindowsDefaults, HelpNamesWhereTheBrowserAndItsProfileAre) {
    const std::string help(app::helpText());
    for (const char* part : {"chrome.exe in Google\\Chrome\\Application under",
                             "%ProgramFiles%, %ProgramFiles(x86)% or %LOCALAPPDATA%",
                             "zelkora-discount\\chrome-profile in\n"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    EXPECT_EQ(help.find("/tmp/chrome-debug"), std::string::npos);
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(WindowsLock, OneHolderPerFileWhichNamesItsProcess) {
    TempFolder dir;
    const std::string path = dir.path + "\\zelkora-discount-localhost-9222.lock";
    auto first = FileLock::take(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(bytesOf(path), std::to_string(processId()) + "\n");

    auto second = FileLock::take(path);  // a handle of its own: refused as another run would be
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_FALSE(second->held());
    EXPECT_EQ(second->holder(), processId());

    { auto gone = std::move(*first); }  // closing the handle drops the lock
    auto third = FileLock::take(path);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->held());

    fs::create_directory(fs::u8path(dir.path + "\\folder.lock"));
    EXPECT_FALSE(FileLock::take(dir.path + "\\folder.lock").ok());
}

TEST(WindowsFiles, LineFeedsKeptAndNamesInUtf8) {
    TempFolder dir;
    const std::string logs = dir.path + "\\価格\\ZelkoraLog";
    ASSERT_FALSE(makeFolders(logs).has_value());
    ASSERT_FALSE(makeFolders(logs).has_value());  // an existing folder is fine

    auto first = app::createPriceLogFile(logs, "20250203090507");
    auto second = app::createPriceLogFile(logs, "20250203090507");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->first, logs + "\\20250203090507.log");
    EXPECT_EQ(second->first, logs + "\\20250203090507-2.log");
    const std::string text =
        "2025/02/03 09:05:07 商品 m1：商品名「皿」 現在価格（Before）=5000円\n\n";
    std::fputs(text.c_str(), first->second);
    std::fclose(first->second);
    std::fclose(second->second);
    EXPECT_EQ(bytesOf(first->first), text);  // no carriage return added

    std::string content;
    EXPECT_FALSE(readFile(first->first, content, 1 << 20).has_value());
    EXPECT_EQ(content, text);
    const auto tooLarge = readFile(first->first, content, 10);
    ASSERT_TRUE(tooLarge.has_value());
    EXPECT_EQ(tooLarge->kind, ReadFailure::Kind::TooLarge);
    const auto folder = readFile(logs, content, 1 << 20);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->kind, ReadFailure::Kind::NotRegular);
    EXPECT_TRUE(readFile(logs + "\\missing.log", content, 1 << 20).has_value());

    ASSERT_FALSE(replaceFile(logs + "\\.tmp", logs + "\\report.csv", "a\nb\n").has_value());
    ASSERT_FALSE(replaceFile(logs + "\\.tmp", logs + "\\report.csv", "c\n").has_value());
    EXPECT_EQ(bytesOf(logs + "\\report.csv"), "c\n");

    auto entries = listFolder(dir.path + "\\価格");
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "ZelkoraLog");
    EXPECT_TRUE((*entries)[0].isFolder);

    // A name that is not UTF-8 (half a character) is refused, not made with U+FFFD in its place.
    EXPECT_TRUE(makeFolders(dir.path + "\\\xE4\xBE").has_value());
    EXPECT_EQ(listFolder(dir.path)->size(), 1u);

    // A file where a folder must go.
    const auto blocked = makeFolders(first->first + "\\below");
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->message().rfind("mkdir " + first->first + ": ", 0), 0u)
        << blocked->message();
}

TEST(WindowsProcess, StartedProgramEndedAfterTheGraceTime) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    auto missing = Process::start("C:\\nowhere\\chrome.exe", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind("C:\\nowhere\\chrome.exe: ", 0), 0u);

    const auto root = environment("SystemRoot");
    const std::string system = root.ok() && *root ? **root : "C:\\windows";
    // A console program without windows: nothing to close politely, so the force after the grace.
    auto waiting = Process::start(system + "\\system32\\ping.exe", {"-n", "60", "127.0.0.1"});
    ASSERT_TRUE(waiting.ok()) << waiting.error().message();
    EXPECT_GT(waiting->id(), 0);
    const auto start = Clock::now();
    waiting->stop(300ms);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
}

// ---- what only the Windows build's start, stop signals and environment do

std::string utf8(const std::wstring& w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

// The stand-in browser, beside this program.
std::wstring standInPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"stand_in_browser.exe";
}
std::string standIn() {
    return utf8(standInPath());
}

// A handle of the process `id`, for its end and its exit status.
struct Watched {
    HANDLE h;
    explicit Watched(std::int64_t id)
        : h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                          static_cast<DWORD>(id))) {}
    ~Watched() {
        if (h) ::CloseHandle(h);
    }
    bool running() const { return ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }
    // Its exit status once it has ended, within 30 s; -1 when it has not.
    long exitStatus() const {
        DWORD code = 0;
        if (::WaitForSingleObject(h, 30000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(h, &code))
            return -1;
        return static_cast<long>(code);
    }
};

// The port wait's look at a started browser: none while it runs; its exit code once it has ended,
// after which it is forgotten (the stand-in ends at once with 2 on an argument it does not know).
TEST(WindowsProcess, EndOfAStartedProgramIsToldWithItsExitCode) {
    using namespace std::chrono_literals;
    auto ending = Process::start(standIn(), {"end"});
    ASSERT_TRUE(ending.ok()) << ending.error().message();
    std::optional<Process::End> end;
    for (int i = 0; i < 1000 && !end; ++i) {
        end = ending->ended();
        if (!end) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->bySignal);
    EXPECT_EQ(end->code, 2);
    EXPECT_EQ(ending->id(), 0);
    EXPECT_FALSE(ending->ended().has_value());
    ending->stop(10ms);  // nothing left to stop

    auto waiting = Process::start(standIn(), {"wait"});
    ASSERT_TRUE(waiting.ok()) << waiting.error().message();
    EXPECT_FALSE(waiting->ended().has_value());
    waiting->stop(300ms);
}

// A handle of the tool's that a child may inherit, as its standard output is when a script reads
// it through a pipe: the started browser must not hold it, or the reader waits for the browser.
TEST(WindowsProcess, StartedProgramHoldsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event));

    auto browser = Process::start(standIn(), {"probe", value});
    ASSERT_TRUE(browser.ok()) << browser.error().message();
    EXPECT_EQ(Watched(browser->id()).exitStatus(), 0)
        << "3: the browser holds the tool's handle; 4: a standard handle is not the null device";
    browser->stop(std::chrono::milliseconds(0));  // ended: off the list of programs to kill

    // The same start with every inheritable handle passed on: the stand-in sees the handle, so
    // the check above would catch a leak.
    std::wstring commandLine =
        L"stand_in_browser.exe probe " + std::wstring(value.begin(), value.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(standInPath().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 0, nullptr, nullptr, &startup, &info));
    ::WaitForSingleObject(info.hProcess, 30000);
    DWORD leaked = 0;
    ::GetExitCodeProcess(info.hProcess, &leaked);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    EXPECT_EQ(leaked, 3u);
    ::CloseHandle(event);
}

// Windows cannot close a console under Wine: the handler is called as Windows would call it.
// What only a real Windows shows is that the process is ended about 5 s after the event.
TEST(WindowsStop, ClosedConsoleStopsTheRunThenEndsAStartedBrowser) {
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](const std::string& what, const Watched& browser) {
        std::lock_guard lock(mutex);
        seen.push_back(what + (browser.running() ? ", browser running" : ", browser ended"));
    };

    // Ctrl-C only asks the run to stop: its end actions stop the browser.
    {
        auto browser = Process::start(standIn(), {"wait"});
        ASSERT_TRUE(browser.ok()) << browser.error().message();
        const Watched watched(browser->id());
        watchStopSignals([&](int sig) { note("stop " + std::to_string(sig), watched); });
        EXPECT_EQ(onConsoleEvent(CTRL_C_EVENT), TRUE);
        note("returned", watched);
        browser->stop(std::chrono::milliseconds(0));
    }
    // The console's close: the run is asked to stop first, and its end actions here never end
    // (the browser's grace outlasts what Windows leaves), so the handler ends the browser itself
    // before it returns.
    {
        auto browser = Process::start(standIn(), {"wait"});
        ASSERT_TRUE(browser.ok()) << browser.error().message();
        const Watched watched(browser->id());
        watchStopSignals([&](int sig) { note("stop " + std::to_string(sig), watched); });
        EXPECT_EQ(onConsoleEvent(CTRL_CLOSE_EVENT), TRUE);
        note("returned", watched);
        EXPECT_EQ(watched.exitStatus(), 1);  // TerminateProcess's, not the stand-in's own
    }
    // A sign-out or a shutdown, as Windows tells a program that uses windows: the same.
    {
        auto browser = Process::start(standIn(), {"wait"});
        ASSERT_TRUE(browser.ok()) << browser.error().message();
        const Watched watched(browser->id());
        watchStopSignals([&](int sig) { note("stop " + std::to_string(sig), watched); });
        HWND window = nullptr;  // the hidden window's thread makes it
        for (int i = 0; i < 100 && !window; ++i, ::Sleep(50))
            window = ::FindWindowW(L"zelkora-discount end of session", nullptr);
        ASSERT_NE(window, nullptr) << "no hidden window (Wine needs a display driver: "
                                      "scripts/test-windows.sh sets its null one)";
        EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
        ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        note("returned", watched);
    }
    watchStopSignals([](int) {});
    EXPECT_EQ(seen,
              (std::vector<std::string>{"stop 2, browser running", "returned, browser running",
                                        "stop 2, browser running", "returned, browser ended",
                                        "stop 2, browser running", "returned, browser ended"}));
}

// The environment is read as UTF-16, so a Japanese path arrives whole whatever the code page; a
// value that is not Unicode text is refused with one line naming it.
TEST(WindowsEnvironment, ReadAsUnicodeAndRefusedWhenNotText) {
    constexpr const wchar_t* name = L"ZELKORA_CHROME_PROFILE";
    struct Unset {
        ~Unset() { ::SetEnvironmentVariableW(L"ZELKORA_CHROME_PROFILE", nullptr); }
    } unset;

    ::SetEnvironmentVariableW(
        name, L"C:\\Users\\\u58F2\u308A\u624B\\\u30D7\u30ED\u30D5\u30A1\u30A4\u30EB");
    auto settings = config::loadSettings();
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(settings->chromeProfile, "C:\\Users\\売り手\\プロファイル");

    std::wstring longer = L"D:\\";  // past the first read's buffer
    for (int i = 0; i < 200; ++i) longer += L"\u4FA1\u683C\\";
    ::SetEnvironmentVariableW(name, longer.c_str());
    auto read = environment("ZELKORA_CHROME_PROFILE");
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, utf8(longer));

    ::SetEnvironmentVariableW(name, L"");
    read = environment("ZELKORA_CHROME_PROFILE");
    ASSERT_TRUE(read.ok() && read->has_value());
    EXPECT_EQ(**read, "");
    ::SetEnvironmentVariableW(name, nullptr);
    read = environment("ZELKORA_CHROME_PROFILE");
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read->has_value());

    const wchar_t lone[] = {L'C', L':', L'\\', 0xD800, L'x', 0};  // half a surrogate pair
    ::SetEnvironmentVariableW(name, lone);
    read = environment("ZELKORA_CHROME_PROFILE");
    ASSERT_FALSE(read.ok());
    const std::string line =
        "ZELKORA_CHROME_PROFILE must be Unicode text, not \"C:\\\xEF\xBF\xBDx\"";
    EXPECT_EQ(read.error().message(), line);
    settings = config::loadSettings();
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().message(), line);
}

}  // namespace
}  // namespace zelkora::platform
