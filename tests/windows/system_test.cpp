// What a real Windows PC does to the tool, as far as Wine shows it: a browser that starts its new
// version and ends, a tool ended from outside, the console's code page, arguments and error texts
// in another code page, a lock file with a second link, paths past 260 characters, a profile
// folder that others may write in, a report that Excel holds open, and a quoted browser path.
// Some tests start this program again to play the tool (WindowsRole.Play).
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "app/browser.hpp"
#include "app/market.hpp"
#include "app/run_lock.hpp"
#include "common/run_log.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "report/report.hpp"
#include "windows/support.hpp"

namespace zelkora::platform {
namespace {

using namespace wintest;
using namespace std::chrono_literals;

std::wstring widen(const std::string& s) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(fs::u8path(path), std::ios::binary) << bytes;
}

// The process ID that the stand-in's "restart" wrote in `file`, within 30 s; 0 when it did not.
DWORD restartedId(const std::string& file) {
    for (int i = 0; i < 600; ++i, ::Sleep(50)) {
        const std::string text = bytesOf(file);
        if (!text.empty()) return static_cast<DWORD>(std::stoul(text));
    }
    return 0;
}

void endProcess(DWORD id) {
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
        ::TerminateProcess(h, 9);
        ::CloseHandle(h);
    }
}

// This program again, in `role` (WINE_TEST_ROLE), with `file` (WINE_TEST_FILE) and `extra`
// after its filter on the command line; in this console, its output on the null device.
HANDLE startRole(const std::string& role, const std::string& file, const std::wstring& extra = {}) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=WindowsRole.Play" + extra;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                      0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = null;
    ::SetEnvironmentVariableW(L"WINE_TEST_ROLE", widen(role).c_str());
    ::SetEnvironmentVariableW(L"WINE_TEST_FILE", widen(file).c_str());
    PROCESS_INFORMATION info{};
    const BOOL started = ::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &info);
    ::SetEnvironmentVariableW(L"WINE_TEST_ROLE", nullptr);
    ::SetEnvironmentVariableW(L"WINE_TEST_FILE", nullptr);
    ::CloseHandle(null);
    if (!started) return nullptr;
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

long exitStatusOf(HANDLE process) {
    DWORD code = 0;
    const bool ended = ::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0 &&
                       ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return ended ? static_cast<long>(code) : -1;
}

// The tool's part in the tests below; skipped when the tests run as themselves.
TEST(WindowsRole, Play) {
    const auto role = environment("WINE_TEST_ROLE");
    const auto file = environment("WINE_TEST_FILE");
    if (!role.ok() || !*role || !file.ok() || !*file) GTEST_SKIP() << "a part for other tests";
    if (**role == "console" || **role == "console-exit-now") {
        prepareConsole();
        writeBytes(**file, std::to_string(::GetConsoleOutputCP()));
        if (**role == "console") std::exit(0);
        exitNow(0);
    }
    if (**role == "arguments") {
        auto args = arguments(0, nullptr);
        std::string text;
        if (!args.ok()) text = "error: " + args.error().message();
        for (const auto& a : args.ok() ? *args : std::vector<std::string>{}) text += a + "\n";
        writeBytes(**file, text);
        std::exit(0);
    }
    // A started browser that starts its new version and ends; then the tool ends as `role` says.
    auto browser = Process::start(standIn(), {"restart", **file});
    if (!browser.ok()) std::exit(20);
    if (Watched(browser->id()).exitStatus() != 0) std::exit(21);
    if (**role == "fatal") runlog::fatal("a fatal line");
    if (**role == "left") {
        { auto gone = std::move(*browser); }
        std::exit(0);
    }
    ::Sleep(60000);  // "ended": until the test ends this process
    std::exit(22);
}

TEST(WindowsJob, BrowserThatStartsItsNewVersionIsStoppedWithIt) {
    TempFolder dir;
    // The tool's stop: the new version has no window, so it is ended after the grace.
    auto browser = Process::start(standIn(), {"restart", dir.path + "\\stop"});
    ASSERT_TRUE(browser.ok()) << browser.error().message();
    EXPECT_EQ(Watched(browser->id()).exitStatus(), 0);  // the first one ended by itself
    const DWORD restarted = restartedId(dir.path + "\\stop");
    ASSERT_NE(restarted, 0u);
    const Watched again(restarted);
    EXPECT_TRUE(again.running());
    const auto start = std::chrono::steady_clock::now();
    browser->stop(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(again.running());
    EXPECT_EQ(again.exitStatus(), 1);

    // A second stop signal's kill.
    browser = Process::start(standIn(), {"restart", dir.path + "\\kill"});
    ASSERT_TRUE(browser.ok());
    const Watched killed(restartedId(dir.path + "\\kill"));
    EXPECT_TRUE(killed.running());
    killStartedProcesses();
    EXPECT_EQ(killed.exitStatus(), 1);
    browser->stop(0ms);
}

// The tool ended from outside (Task Manager, Task Scheduler's time limit) takes the browser with
// it; a fatal line and a Process let go leave it running, as they leave it on POSIX.
TEST(WindowsJob, ToolEndedFromOutsideTakesTheBrowserWithIt) {
    const struct {
        const char* role;
        long toolStatus;  // -2: ended from outside here
        bool browserEnds;
    } cases[] = {{"ended", -2, true}, {"fatal", 1, false}, {"left", 0, false}};
    for (const auto& c : cases) {
        TempFolder dir;
        const std::string file = dir.path + "\\pid";
        HANDLE tool = startRole(c.role, file);
        ASSERT_NE(tool, nullptr) << c.role;
        const DWORD id = restartedId(file);
        ASSERT_NE(id, 0u) << c.role;
        const Watched browser(id);
        if (c.toolStatus == -2) {
            ::Sleep(300);  // the tool waits for its first browser's end
            ::TerminateProcess(tool, 9);
        }
        const long status = exitStatusOf(tool);
        if (c.toolStatus != -2) {
            EXPECT_EQ(status, c.toolStatus) << c.role;
        }
        if (c.browserEnds) {
            EXPECT_NE(browser.exitStatus(), -1) << c.role;
        } else {
            ::Sleep(500);
            EXPECT_TRUE(browser.running()) << c.role;
            endProcess(id);
        }
    }
}

TEST(WindowsConsole, OutputCodePagePutBackWhenTheToolEnds) {
    // Under Wine only a terminal gives a console: scripts/test-windows.sh runs this in one, with
    // WINE_TEST_NEEDS_CONSOLE set.
    const UINT original = ::GetConsoleOutputCP();
    if (original == 0 || !::SetConsoleOutputCP(850)) {
        const auto needed = environment("WINE_TEST_NEEDS_CONSOLE");
        if (needed.ok() && *needed) FAIL() << "no console";
        GTEST_SKIP() << "no console here";
    }
    for (const char* role : {"console", "console-exit-now"}) {
        TempFolder dir;
        EXPECT_EQ(exitStatusOf(startRole(role, dir.path + "\\page")), 0) << role;
        EXPECT_EQ(bytesOf(dir.path + "\\page"), "65001") << role;  // UTF-8 while it ran
        EXPECT_EQ(::GetConsoleOutputCP(), 850u) << role;
    }
    ::SetConsoleOutputCP(original);
}

// Run also with LANG=ja_JP.UTF-8 (scripts/test-windows.sh), where Wine's ANSI code page is 932.
TEST(WindowsArguments, ReadAsUnicodeWhateverTheCodePage) {
    TempFolder dir;
    const std::string file = dir.path + "\\args";
    EXPECT_EQ(exitStatusOf(startRole(
                  "arguments", file,
                  L" --restore C:\\\u4FA1\u683C\\20250203090507.log \"\u58F2\u308A\u624B \u30C6\"")),
              0);
    EXPECT_EQ(bytesOf(file),
              "--gtest_filter=WindowsRole.Play\n--restore\nC:\\価格\\20250203090507.log\n売り手 テ\n");

    const wchar_t lone[] = {L' ', L'x', 0xD800, 0};
    EXPECT_EQ(exitStatusOf(startRole("arguments", file, lone)), 0);
    EXPECT_EQ(bytesOf(file), "error: an argument must be Unicode text, not \"x\xEF\xBF\xBD\"");
}

// The system's text of `code`, in UTF-8, without its closing line break and full stop.
std::string systemTextOf(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                     nullptr);
    std::string text = utf8(std::wstring(buffer, n));
    ::LocalFree(buffer);
    while (!text.empty() && std::string_view("\r\n .").find(text.back()) != std::string::npos)
        text.pop_back();
    return text;
}

bool isUtf8(const std::string& s) {
    return s.empty() || ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                              static_cast<int>(s.size()), nullptr, 0) > 0;
}

// Run also with LANG=ja_JP.UTF-8, where the system's texts are Japanese.
TEST(WindowsText, SystemErrorTextsReachTheRunLogInUtf8) {
    std::string access =
        boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category()).message();
    while (!access.empty() && (access.back() == '.' || access.back() == ' ')) access.pop_back();
    EXPECT_TRUE(isUtf8(access)) << access;
    EXPECT_EQ(access, systemTextOf(ERROR_ACCESS_DENIED));

    // Nothing listens on port 1: the connect's error as the run log gets it.
    const auto refused = app::connectOnce("127.0.0.1:1", 2000ms);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(isUtf8(refused->message())) << refused->message();
    EXPECT_EQ(refused->message(), "dial tcp 127.0.0.1:1: " + systemTextOf(WSAECONNREFUSED));
}

TEST(WindowsLock, LockFileWithASecondLinkRefused) {
    TempFolder dir;
    const std::string other = dir.path + "\\other.txt", lock = dir.path + "\\run.lock";
    writeBytes(other, "keep\n");
    ASSERT_TRUE(::CreateHardLinkW(widen(lock).c_str(), widen(other).c_str(), nullptr));
    const auto taken = FileLock::take(lock);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message(), lock + ": not a file with a single link (2 links)");
    EXPECT_EQ(bytesOf(other), "keep\n");
}

TEST(WindowsFiles, PathsPast260CharactersWork) {
    TempFolder dir;
    std::string deep = dir.path;
    while (deep.size() < 300) deep += "\\folder-of-a-long-path-価格";
    ASSERT_FALSE(makeFolders(deep + "\\ZelkoraLog").has_value());
    const std::string log = deep + "\\ZelkoraLog\\20250203090507.log";
    NewFile file = createNewFile(log);
    ASSERT_NE(file.file, nullptr) << file.reason;
    std::fputs("line\n", file.file);
    std::fclose(file.file);
    std::string content;
    EXPECT_FALSE(readFile(log, content, 1 << 20).has_value());
    EXPECT_EQ(content, "line\n");
    ASSERT_FALSE(replaceFile(deep + "\\.tmp", deep + "\\ZelkoraLog\\report.csv", "a\n"));
    const auto entries = listFolder(deep + "\\ZelkoraLog");
    ASSERT_TRUE(entries.ok()) << entries.error().message();
    EXPECT_EQ(entries->size(), 2u);
    EXPECT_FALSE(ensurePrivateFolder(deep + "\\profile", currentUser()).has_value());
    const auto lock = FileLock::take(deep + "\\profile\\run.lock");
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_TRUE(lock->held());
}

// This user's SID as text.
std::wstring mySid() {
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// A folder with the access list `sddl` gives.
bool makeFolderWith(const std::string& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::CreateDirectoryW(widen(path).c_str(), nullptr) ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD set = ::SetNamedSecurityInfoW(
        const_cast<wchar_t*>(widen(path).c_str()), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
        nullptr);
    ::LocalFree(descriptor);
    return set == ERROR_SUCCESS;
}

// Wine keeps of an access list what the folder's POSIX mode can hold (its owner, and everyone):
// the entries for other groups and the entries that only pass on to what is made inside are
// shown by a real Windows alone.
TEST(WindowsFolders, ProfileFolderThatOthersMayWriteInRefused) {
    TempFolder dir;
    const std::wstring me = L"(A;OICI;FA;;;" + mySid() + L")";
    const struct {
        const char* name;
        std::wstring sddl;
        const char* problem;  // in the refusal's text; none: accepted
    } cases[] = {
        {"mine", L"D:P" + me, nullptr},
        {"everyone-reads", L"D:P" + me + L"(A;OICI;FR;;;WD)", nullptr},
        {"everyone-writes", L"D:P" + me + L"(A;OICI;FA;;;WD)", "Everyone）が書き込めます"},
        {"everyone-adds-files", L"D:P" + me + L"(A;;0x2;;;WD)", "Everyone）が書き込めます"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path + "\\" + c.name;
        ASSERT_TRUE(makeFolderWith(path, c.sddl)) << c.name;
        const auto problem = app::ensurePrivateFolder(path, currentUser());
        if (!c.problem) {
            EXPECT_FALSE(problem.has_value()) << c.name << ": " << problem->text();
            continue;
        }
        ASSERT_TRUE(problem.has_value()) << c.name;
        EXPECT_EQ(problem->kind, FolderProblem::Kind::Writable) << c.name;
        EXPECT_NE(problem->text().find(c.problem), std::string::npos) << problem->text();
    }

    // Made by the tool, with its missing parent, under a folder that everyone may write in: no
    // entry for anyone but this user (and, under Wine, the system).
    const std::string open = dir.path + "\\open";
    ASSERT_TRUE(makeFolderWith(open, L"D:P" + me + L"(A;OICI;FA;;;WD)"));
    const std::string profile = open + "\\chrome\\profile";
    EXPECT_FALSE(app::ensurePrivateFolder(profile, currentUser()).has_value());
    for (const std::string& made : {open + "\\chrome", profile}) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW(widen(made).c_str(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                          nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, &ace));
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            LPWSTR text = nullptr;
            ::ConvertSidToStringSidW(sid, &text);
            EXPECT_TRUE(text == mySid() || ::IsWellKnownSid(sid, WinLocalSystemSid))
                << made << ": " << utf8(text);
            ::LocalFree(text);
        }
        ::LocalFree(descriptor);
    }
}

// A spreadsheet holds report.csv open without letting it be replaced, as Excel does.
struct Held {
    HANDLE h;
    explicit Held(const std::string& path)
        : h(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
    void release() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    ~Held() { release(); }
};

TEST(WindowsReport, ReportHeldOpenIsWrittenBesideIt) {
    TempFolder dir;
    const report::LogName now{2025, 2, 3, 9, 5, 7};
    const config::Pricing pricing;
    std::ostringstream out, err;
    ASSERT_EQ(report::makeReport(dir.path, pricing, now, out, err), 0) << err.str();
    const std::string csv = dir.path + "\\report.csv", html = dir.path + "\\report.html";
    const std::string before = bytesOf(csv);
    writeBytes(dir.path + "\\20250203090507.log",
               "2025/02/03 09:05:07 商品 m1：商品名「皿」 現在価格（Before）=5000円\n");

    // Still held after the tries: the new report beside it, one line, exit status 0.
    {
        Held excel(csv);
        ASSERT_NE(excel.h, INVALID_HANDLE_VALUE);
        out.str("");
        err.str("");
        EXPECT_EQ(report::makeReport(dir.path, pricing, now, out, err), 0);
        const std::string beside = dir.path + "\\report-20250203090507.csv";
        EXPECT_EQ(err.str(), "zelkora-price-report: " + csv +
                                 " is held open by another program; wrote " + beside +
                                 " instead\n");
        EXPECT_EQ(out.str().rfind(html + "\n" + beside + "\n", 0), 0u) << out.str();
        EXPECT_NE(bytesOf(beside).find("m1"), std::string::npos);
        EXPECT_EQ(bytesOf(csv), before);
        const auto entries = listFolder(dir.path);
        ASSERT_TRUE(entries.ok());
        EXPECT_EQ(entries->size(), 4u);  // the log, both reports and the one beside: no temporary
    }
    // Let go within the tries: replaced in place, and the one beside is not taken for a log.
    {
        Held excel(csv);
        std::thread closer([&] {
            std::this_thread::sleep_for(300ms);
            excel.release();
        });
        out.str("");
        err.str("");
        EXPECT_EQ(report::makeReport(dir.path, pricing, now, out, err), 0);
        closer.join();
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(out.str().rfind(html + "\n" + csv + "\n", 0), 0u) << out.str();
        EXPECT_NE(bytesOf(csv).find("m1"), std::string::npos);
    }
}

TEST(WindowsSettings, BrowserPathInQuotesAsExplorerCopiesIt) {
    const struct {
        const char* value;
        const char* path;  // none: refused
    } cases[] = {
        {"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\"",
         "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
        {"C:\\Chrome\\chrome.exe", "C:\\Chrome\\chrome.exe"},
        {"\"C:\\Chrome\\chrome.exe", "\"C:\\Chrome\\chrome.exe"},  // one quote: as it is
        {"\"\"", nullptr},
    };
    for (const auto& c : cases) {
        const std::string value = c.value;
        auto settings = config::loadSettings([&](const char* name) -> EnvironmentValue {
            if (std::string_view(name) == "ZELKORA_CHROME") return std::optional(value);
            return std::optional<std::string>();
        });
        if (!c.path) {
            ASSERT_FALSE(settings.ok()) << c.value;
            EXPECT_EQ(settings.error().message(), "ZELKORA_CHROME must not be empty");
            continue;
        }
        ASSERT_TRUE(settings.ok()) << settings.error().message();
        EXPECT_EQ(settings->chromePath, c.path);
    }
}

}  // namespace
}  // namespace zelkora::platform
