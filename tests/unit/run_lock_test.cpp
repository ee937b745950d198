#include "app/run_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/browser.hpp"
#include "common/run_log.hpp"
#include "support/e2e.hpp"

namespace zelkora::app {
namespace {

namespace fs = std::filesystem;
using Kind = FolderProblem::Kind;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateFolder, MadeWhenAbsentAndRefusedWhenOthersCouldReachIt) {
    testing::TempDir dir;
    const std::string d = dir.path();
    const uid_t me = ::geteuid();
    ::mkdir((d + "/mine").c_str(), 0700);
    ::mkdir((d + "/group").c_str(), 0700);
    ::chmod((d + "/group").c_str(), 0770);
    ::mkdir((d + "/others").c_str(), 0700);
    ::chmod((d + "/others").c_str(), 0757);
    ::mkdir((d + "/sticky").c_str(), 0700);
    ::chmod((d + "/sticky").c_str(), 01777);
    ::mkdir((d + "/readable").c_str(), 0755);
    std::ofstream(d + "/file") << "x";
    ::symlink((d + "/mine").c_str(), (d + "/link").c_str());
    ::symlink((d + "/nowhere").c_str(), (d + "/dangling").c_str());
    const struct {
        std::string path;
        std::optional<Kind> want;
    } cases[] = {
        {d + "/mine", std::nullopt},
        {d + "/readable", std::nullopt},  // others may look, not write
        {d + "/group", Kind::Writable},
        {d + "/others", Kind::Writable},
        {d + "/sticky", Kind::Writable},
        {d + "/file", Kind::NotAFolder},
        {d + "/link", Kind::Symlink},      // even to a good folder of ours
        {d + "/dangling", Kind::Symlink},  // not made through the link
        {d + "/file/below", Kind::Unusable},
    };
    for (const auto& c : cases) {
        const auto problem = ensurePrivateFolder(c.path, me);
        EXPECT_EQ(problem ? std::optional(problem->kind) : std::nullopt, c.want) << c.path;
    }
    EXPECT_FALSE(fs::exists(d + "/nowhere"));
    EXPECT_EQ(ensurePrivateFolder(d + "/group", me)->text(),
              d + "/group はグループか他のユーザーが書き込めます（モード 0770）");
    // Another user's folder, whatever its mode.
    const auto other = ensurePrivateFolder(d + "/mine", me + 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind, Kind::OtherOwner);
    EXPECT_EQ(other->text(),
              d + "/mine は別のユーザー（UID " + std::to_string(me) + "）のフォルダです");

    // Absent: made with its missing parents, 0700 each, whatever the umask.
    const mode_t oldMask = ::umask(0);
    const auto made = ensurePrivateFolder(d + "/a/b/profile", me);
    ::umask(oldMask);
    EXPECT_EQ(made ? made->text() : "", "");
    for (const char* p : {"/a", "/a/b", "/a/b/profile"}) EXPECT_EQ(modeOf(d + p), 0700u) << p;
    // And found fit the next time.
    EXPECT_FALSE(ensurePrivateFolder(d + "/a/b/profile", me));
}

TEST(RunLock, OneHolderPerFileWhichNamesItsProcess) {
    testing::TempDir dir;
    const std::string path = dir.path() + "/zelkora-discount-localhost-9222.lock";
    auto first = RunLock::take(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(first->held());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(testing::readFile(path), std::to_string(::getpid()) + "\n");

    // flock locks belong to the open file, so a second take in this process stands for another
    // run: it does not get the lock, and learns who has it.
    auto second = RunLock::take(path);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->held());
    EXPECT_EQ(second->holder(), ::getpid());
    // Another endpoint's file is free.
    auto other = RunLock::take(dir.path() + "/zelkora-discount-localhost-9333.lock");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->held());

    // Once the holder is gone the lock is free again.
    { auto gone = std::move(*first); }
    auto third = RunLock::take(path);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->held());

    // A holder that has not written its ID yet: none is made up.
    const std::string fresh = dir.path() + "/fresh.lock";
    auto holding = RunLock::take(fresh);
    ASSERT_TRUE(holding.ok() && holding->held());
    ::truncate(fresh.c_str(), 0);
    auto waiting = RunLock::take(fresh);
    ASSERT_TRUE(waiting.ok());
    EXPECT_FALSE(waiting->held());
    EXPECT_EQ(waiting->holder(), std::nullopt);
}

// The lock's folder lies in the home folder from the password database, whatever $HOME says, so
// that a cron run, a timer's run and a terminal's run find the same one.
TEST(LockPlace, InTheHomeFolderOfThePasswordDatabase) {
    EXPECT_EQ(lockFolder("/home/s"), "/home/s/.local/state/zelkora-discount");
    EXPECT_EQ(lockFolder("/home/s/"), "/home/s/.local/state/zelkora-discount");
    EXPECT_EQ(lockFolder("/"), "/.local/state/zelkora-discount");

    const auto saved = platform::environment("HOME");
    ASSERT_TRUE(saved.ok());
    const auto home = homeFolder(::geteuid());
    ::setenv("HOME", "/elsewhere", 1);
    const auto again = homeFolder(::geteuid());
    *saved ? ::setenv("HOME", (*saved)->c_str(), 1) : ::unsetenv("HOME");
    ASSERT_TRUE(home.ok()) << home.error().message();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *home);
    EXPECT_TRUE(fs::is_directory(*home)) << *home;

    // A user without an entry has no place, and nothing is made.
    const auto nobody = homeFolder(3'999'999'999u);
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().message(),
              "ユーザー（UID 3999999999）がパスワードデータベースにありません");
}

// What the run log said while `run` ran, without the date and time.
std::vector<std::string> runLogOf(const std::function<void()>& run) {
    std::FILE* f = std::tmpfile();
    std::setvbuf(f, nullptr, _IONBF, 0);
    {
        runlog::Redirect to(f);
        run();
    }
    std::rewind(f);
    std::vector<std::string> lines;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line = std::regex_replace(buf, std::regex(R"(^\S+ \S+ |\n$)"), "");
        lines.push_back(line);
    }
    std::fclose(f);
    return lines;
}

TEST(LockPlace, MadeForTheUserAloneAndRefusedWhenOthersCouldReachIt) {
    config::Settings settings;
    settings.debugPort = 9333;
    const uid_t me = ::geteuid();

    // Absent: made with its missing parents, 0700 each, and the lock taken there.
    testing::TempDir home;
    const std::string folder = home.path() + "/.local/state/zelkora-discount";
    {
        RunLockOutcome outcome;
        EXPECT_EQ(runLogOf([&] { outcome = lockEndpoint(settings, home.path()); }),
                  std::vector<std::string>{});
        EXPECT_EQ(outcome.status, 0);
        ASSERT_TRUE(outcome.lock && outcome.lock->held());
        for (const char* p : {"/.local", "/.local/state", "/.local/state/zelkora-discount"})
            EXPECT_EQ(modeOf(home.path() + p), 0700u) << p;
        EXPECT_EQ(modeOf(folder + "/zelkora-discount-localhost-9333.lock"), 0600u);
        // A second run against the same port finds it taken.
        RunLockOutcome second;
        runLogOf([&] { second = lockEndpoint(settings, home.path()); });
        EXPECT_EQ(second.status, kExitBusy);
    }

    // Something in its place: refused with one line, nothing changed through it.
    const std::string todo = "。取り除いてから、もう一度実行してください";
    const std::string line = "実行中の印（ロックファイル）のフォルダを使えません: " + folder;
    testing::TempDir elsewhere;
    const struct {
        const char* what;
        std::function<void()> make;
        std::string line;
    } cases[] = {
        {"a symbolic link to a good folder",
         [&] { ::symlink(elsewhere.path().c_str(), folder.c_str()); },
         line + " はシンボリックリンクです" + todo},
        {"a file", [&] { std::ofstream(folder) << "x"; },
         line + " はフォルダではありません" + todo},
        {"a folder that others may write in",
         [&] {
             ::mkdir(folder.c_str(), 0700);
             ::chmod(folder.c_str(), 0777);
         },
         line + " はグループか他のユーザーが書き込めます（モード 0777）" + todo},
        {"another user's folder",
         [&] {
             ::mkdir(folder.c_str(), 0700);
             if (::chown(folder.c_str(), me + 1, me + 1) != 0) ::rmdir(folder.c_str());
         },
         line + " は別のユーザー（UID " + std::to_string(me + 1) + "）のフォルダです" + todo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        c.make();
        if (!fs::exists(fs::symlink_status(folder))) continue;  // only root can give a folder away
        RunLockOutcome outcome;
        EXPECT_EQ(runLogOf([&] { outcome = lockEndpoint(settings, home.path()); }),
                  std::vector<std::string>{c.line});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_FALSE(outcome.lock);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(RunLock, NeverThroughALinkNorIntoAStartedProgram) {
    testing::TempDir dir;
    const std::string target = dir.path() + "/target";
    std::ofstream(target) << "keep\n";
    const std::string link = dir.path() + "/link.lock";
    ::symlink(target.c_str(), link.c_str());
    EXPECT_FALSE(RunLock::take(link).ok());
    EXPECT_EQ(testing::readFile(target), "keep\n");
    // Nor into a file of another name through a hard link: taking it would write the PID there.
    const std::string hard = dir.path() + "/hard.lock";
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    auto linked = RunLock::take(hard);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().message(), hard + ": not a file with a single link (2 links)");
    EXPECT_EQ(testing::readFile(target), "keep\n");

    // A browser started while the lock is held must not hold it on after the run: the tool may
    // end with a fatal line and leave that browser running.
    const std::string path = dir.path() + "/held.lock";
    auto lock = RunLock::take(path);
    ASSERT_TRUE(lock.ok() && lock->held());
    auto child = startBrowser("/bin/sleep", {"10"});
    ASSERT_TRUE(child.ok()) << child.error().message();
    bool inherited = false;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) == path) inherited = true;
    }
    child->stop();
    EXPECT_FALSE(inherited);
}

}  // namespace
}  // namespace zelkora::app
