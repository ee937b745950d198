// bench_report: makes a folder of a year of daily runs of a 500-item shop (730 price log files,
// 365,000 price lines), then times build/zelkora-price-report on it and takes its peak memory.
//
//   bench_report [--runs N] [--keep DIR]
//
// --keep makes the folder at DIR (which must not exist) and leaves it there with the report, to be
// looked at; otherwise a temporary folder is made and removed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a folder of synthetic daily price logs, then runs the report program on it several times
// as a child process and prints its wall time, CPU time and peak memory. Each day adds a before
// and an after log of every item in the shop, with prices cut by 100 between them and a few items
// swapped out afterwards. Each run's folder is the same, because the generator has a fixed seed.
// The temporary folder is removed at the end, but a kept one stays.
constexpr int kDays = 365;
constexpr int kShopSize = 500;
constexpr int kSoldPerDay = 3;  // items that leave the shop each day, replaced by new ones

// A fixed-seed generator, so repeated runs compare the same input; below(n) needs n > 0.
struct Rng {
    std::uint64_t state = 0x5eed;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

struct ShopItem {
    std::string id, name;
    std::int64_t price;
};

const char* const kWords[] = {"ウール",       "コート", "グレー",   "文庫本",       "まとめ売り",
                              "電気ケトル",   "レザー", "財布",     "マグカップ",   "木製",
                              "スニーカー",   "26cm",   "イヤホン", "トートバッグ", "腕時計",
                              "折りたたみ傘", "美品",   "未使用",   "ヴィンテージ", "北欧"};

// Serials only rise, so ids stay unique even when a sold item's slot is reused (serial 0 gives
// m100000000).
ShopItem newItem(Rng& rng, int serial) {
    ShopItem item;
    item.id = "m" + std::to_string(100000000 + serial);
    // Between 3 and 6 words, since below(4) gives 0 to 3.
    const int words = 3 + rng.below(4);
    for (int w = 0; w < words; ++w) {
        if (w) item.name += (serial % 97 == 0 && w == 2) ? "\n" : " ";  // a few two-line names
        item.name += kWords[rng.below(static_cast<int>(std::size(kWords)))];
    }
    // Every 53rd item gets quotes and angle brackets in its name.
    if (serial % 53 == 0) item.name += ", \"限定\" <セット>";
    // Starting prices run from 3000 to 8900 in steps of 100.
    item.price = 3000 + 100 * rng.below(60);
    return item;
}

void writeLog(const fs::path& dir, int dayIndex, bool after, const std::vector<ShopItem>& shop) {
    // Day 0 is 2025-01-01; the before pass at 09:00:00, the after pass at 09:20:00.
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 0;
    // Past the end of January, timegm normalizes the day and gmtime_r turns it back into a real
    // date: index 40 gives day 41 of January, which becomes February 10.
    t.tm_mday = 1 + dayIndex;
    t.tm_hour = 9;
    t.tm_min = after ? 20 : 0;
    std::time_t at = timegm(&t);
    gmtime_r(&at, &t);
    char stamp[16], prefix[32];
    // The file name is the stamp (for example 20250101090000.log), so the two passes of a day get
    // different files.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &t);
    std::string text;
    text.reserve(shop.size() * 140);
    for (const auto& item : shop) {
        text += prefix;
        text += "商品 " + item.id + "：商品名「" + item.name +
                "」 現在価格（Before）=" + std::to_string(item.price) + "円\n";
    }
    std::ofstream(dir / (std::string(stamp) + ".log"), std::ios::binary) << text;
}

// The folder's total size in bytes.
std::uintmax_t makeFolder(const fs::path& dir) {
    fs::create_directories(dir);
    Rng rng;
    int serial = 0;
    std::vector<ShopItem> shop;
    for (int i = 0; i < kShopSize; ++i) shop.push_back(newItem(rng, serial++));
    for (int day = 0; day < kDays; ++day) {
        writeLog(dir, day, false, shop);
        // Prices fall by 100 between the two passes, but never below 3000; an item at 3000 keeps
        // its price.
        for (auto& item : shop) item.price = std::max<std::int64_t>(3000, item.price - 100);
        writeLog(dir, day, true, shop);
        // The same slot can be drawn twice in one day, so fewer than three distinct items may be
        // replaced.
        for (int s = 0; s < kSoldPerDay; ++s)
            shop[static_cast<std::size_t>(rng.below(kShopSize))] = newItem(rng, serial++);
    }
    std::uintmax_t bytes = 0;
    for (auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
    return bytes;
}

struct Measure {
    double seconds = 0;
    double cpuSeconds = 0;  // user + system
    long maxRssKiB = 0;
    int status = -1;
};

Measure runReport(const std::string& program, const std::string& dir) {
    Measure m;
    std::fflush(nullptr);  // nothing buffered may be written again by the child
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's output is thrown away; if execl fails, the child exits with 127 and the
        // parent reports that status.
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(program.c_str(), program.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.maxRssKiB = usage.ru_maxrss;
    // A child killed by a signal is reported as 128 plus the signal number, as a shell does.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // A count that is not a number reads as 0 and is raised to 1.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_report [--runs N] [--keep DIR]\n");
            return 2;
        }
    }
    const std::string program = ZELKORA_BINARY_DIR "/zelkora-price-report";
    fs::path dir = keep;
    if (keep.empty()) {
        char tmpl[] = "/tmp/zelkora-report-bench.XXXXXX";
        if (!::mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
        // The logs go in a subfolder of the temporary folder, so removing the parent later removes
        // both.
        dir = fs::path(tmpl) / "ZelkoraLog";
    } else if (fs::exists(dir)) {
        std::fprintf(stderr, "bench_report: %s exists already\n", keep.c_str());
        return 2;
    }

    const auto made = Clock::now();
    const auto bytes = makeFolder(dir);
    std::printf("folder: %d files, %d price lines, %.1f MB, made in %.2f s\n", 2 * kDays,
                2 * kDays * kShopSize, static_cast<double>(bytes) / 1e6,
                std::chrono::duration<double>(Clock::now() - made).count());

    std::vector<Measure> all;
    for (int r = 0; r < runs; ++r) {
        all.push_back(runReport(program, dir.string()));
        if (all.back().status != 0) {
            std::fprintf(stderr, "bench_report: the report exited with %d\n", all.back().status);
            return 1;
        }
    }
    // Sorting by wall time gives the min, the median (the upper middle for an even run count) and
    // the max. The peak RSS is the largest over all runs and the CPU figure is the smallest.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    long rss = 0;
    double cpu = 1e9;
    for (auto& m : all) rss = std::max(rss, m.maxRssKiB), cpu = std::min(cpu, m.cpuSeconds);
    std::printf("report: %d runs, wall min %.3f s, median %.3f s, max %.3f s (target < 2 s)\n",
                runs, all.front().seconds, all[all.size() / 2].seconds, all.back().seconds);
    std::printf("report: CPU time (user + system) min %.3f s\n", cpu);
    std::printf("report: peak RSS %.1f MB (target < 64 MB)\n", static_cast<double>(rss) / 1024.0);
    // fs::file_size throws if the report did not leave report.html and report.csv in the folder.
    std::printf("output: report.html %.2f MB, report.csv %.2f MB\n",
                static_cast<double>(fs::file_size(dir / "report.html")) / 1e6,
                static_cast<double>(fs::file_size(dir / "report.csv")) / 1e6);
    if (keep.empty())
        fs::remove_all(dir.parent_path());
    else
        std::printf("kept: %s\n", dir.c_str());
    return 0;
}
