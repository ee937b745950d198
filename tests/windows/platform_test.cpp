// The Windows side of the platform seam, run under Wine: the defaults under %LOCALAPPDATA%, the
// run's lock, files that keep their line feeds, and a started program ended.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/market.hpp"
#include "app/run_lock.hpp"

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

}  // namespace
}  // namespace zelkora::platform
