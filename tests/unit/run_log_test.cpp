/*
 * Checks the run log: each printed line gets a date-and-time prefix and exactly one line feed,
 * lines from concurrent threads stay whole, and lines that cannot reach the file are copied to
 * standard error. Each test points the log at a stdio stream with a runlog::Redirect held in a
 * scope, prints, leaves the scope, and only then reads back what the stream got. fileWriteError
 * reports the errno of a failed file write and is 0 again once the redirect's scope has ended. A
 * death test checks that fatal prints its line and exits with status 1.
 */
#include "common/run_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace zelkora {
namespace {

std::string readAll(std::FILE* f) {
    // Flushes first so bytes still in the stream's buffer are read too, then rewinds so the whole
    // stream is read from its start.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

TEST(RunLog, LineFormatAndLineFeedAddedOnlyWhenMissing) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        runlog::Redirect to(f);
        runlog::print("Chrome process started...");
        runlog::print("商品 m1 の価格取得失敗: x\n");
        runlog::print("");
    }
    const std::string out = readAll(f);
    std::fclose(f);
    // The prefix is twenty characters: ten for the date, a space, eight for the time and a space,
    // which is why lines are cut at substr(20).
    const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_TRUE(std::regex_search(lines[0], line));
    EXPECT_EQ(lines[0].substr(20), "Chrome process started...");
    EXPECT_EQ(lines[1].substr(20), "商品 m1 の価格取得失敗: x");  // no doubled line feed
    // An empty message still makes a line of its own: the prefix alone, trailing space included.
    EXPECT_EQ(lines[2].size(), 20u);
}

TEST(RunLog, WholeLinesUnderConcurrentWriters) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    constexpr int kThreads = 8, kLines = 500;
    {
        runlog::Redirect to(f);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([t] {
                // Each thread repeats its own letter 200 times, 'a' for thread 0 up to 'h' for
                // thread 7, so a line torn by another writer fails the backreference in the
                // pattern below.
                const std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    runlog::print("w" + std::to_string(t) + " " + payload);
            });
        for (auto& w : writers) w.join();
    }
    const std::string out = readAll(f);
    std::fclose(f);
    const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w(\d) ([a-h])\2{199})");
    std::istringstream in(out);
    int count = 0;
    for (std::string l; std::getline(in, l); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 60);
        // The letter must also match the thread number in the same line, which catches halves of
        // two threads' lines joined together.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST(RunLog, LineThatCannotReachTheFileGoesToStandardError) {
    std::FILE* full = std::fopen("/dev/full", "w");  // every write fails with ENOSPC
    ASSERT_NE(full, nullptr);
    // Unbuffered, so each print's write reaches the device at once and fails inside print rather
    // than at a later flush.
    std::setvbuf(full, nullptr, _IONBF, 0);
    ::testing::internal::CaptureStderr();
    {
        runlog::Redirect to(full);
        runlog::print("商品 m1：商品名「a」 現在価格（Before）=5000円");
        runlog::print("second");
        EXPECT_EQ(runlog::fileWriteError(), ENOSPC);
    }
    EXPECT_EQ(runlog::fileWriteError(), 0);  // reset by pointing the run log elsewhere
    runlog::print("back on standard error");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fclose(full);
    std::istringstream in(err);
    std::vector<std::string> lines;
    // All three lines reach standard error with their prefix, both while the redirect is in place
    // and after it.
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));
    EXPECT_EQ(lines, (std::vector<std::string>{"商品 m1：商品名「a」 現在価格（Before）=5000円",
                                               "second", "back on standard error"}));
}

// A file that takes only `room` more bytes, then fails with ENOSPC (a disk that fills up in the
// middle of a line), until it is given room again.
struct FillingFile {
    std::string bytes;
    std::size_t room = 0;

    static ssize_t write(void* cookie, const char* data, std::size_t size) {
        auto* f = static_cast<FillingFile*>(cookie);
        if (f->room == 0) {  // stdio takes 0 from a cookie as the failure, with its errno
            errno = ENOSPC;
            return 0;
        }
        // Takes no more than the room left, so a write can stop in the middle of a line.
        const std::size_t n = std::min(size, f->room);
        f->bytes.append(data, n);
        f->room -= n;
        return static_cast<ssize_t>(n);
    }
};

TEST(RunLog, LineAfterAHalfWrittenOneStartsOnItsOwnLine) {
    FillingFile disk;
    std::FILE* f = ::fopencookie(&disk, "w", {nullptr, &FillingFile::write, nullptr, nullptr});
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    ::testing::internal::CaptureStderr();
    {
        runlog::Redirect to(f);
        // Room of 50 bytes: "first" takes 20 + 5 + 1 for its line feed = 26, leaving 24 for the
        // second line's prefix and "seco".
        disk.room = 20 + 6 + 20 + 4;  // the first line, the second up to "seco"
        runlog::print("first");
        runlog::print("second");
        runlog::print("third");  // no room: not a byte reaches the file
        disk.room = 1000;
        runlog::print("fourth");
        runlog::print("fifth");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fclose(f);
    std::istringstream in(disk.bytes);
    std::vector<std::string> lines;
    // Lines shorter than the prefix are kept whole instead of being cut.
    for (std::string l; std::getline(in, l);) lines.push_back(l.size() < 20 ? l : l.substr(20));
    // The broken line stays alone on its line; the next one that gets through starts its own.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "seco", "fourth", "fifth"})) << disk.bytes;
    EXPECT_EQ(disk.bytes.back(), '\n');
    // The lines that did not reach the file in full are still written, whole, to standard error.
    EXPECT_NE(err.find(" second\n"), std::string::npos) << err;  // not lost
    EXPECT_NE(err.find(" third\n"), std::string::npos) << err;
}

TEST(RunLogDeathTest, FatalWritesTheLineAndExitsWithOne) {
    // EXPECT_EXIT runs fatal in a child process and matches the pattern against what that child
    // wrote to standard error.
    EXPECT_EXIT(runlog::fatal("Chrome didn't open port in time: refused"),
                testing::ExitedWithCode(1),
                R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Chrome didn't open port in time: refused)");
}

}  // namespace
}  // namespace zelkora
