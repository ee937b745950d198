#include "app/run_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/browser.hpp"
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

TEST(RunLock, NeverThroughALinkNorIntoAStartedProgram) {
    testing::TempDir dir;
    const std::string target = dir.path() + "/target";
    std::ofstream(target) << "keep\n";
    const std::string link = dir.path() + "/link.lock";
    ::symlink(target.c_str(), link.c_str());
    EXPECT_FALSE(RunLock::take(link).ok());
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
