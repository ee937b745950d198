// Whole runs of the built tool, and its start-up.
//
//   bench_run runs    --tool PATH --label NAME --wait-time S --csv FILE [--log-dir DIR] N [N ...]
//       For each N: a fresh demo market with N generated listed items and a fresh headless
//       Chromium; the tool runs once against them. Measured from outside the tool: wall time,
//       the fixed pauses (2 x S seconds per edited item), the overhead (wall minus pauses) in all
//       and per item, each price log pass (between its start and end lines on standard output)
//       per list entry, and the tool process's peak RSS and CPU time (wait4). The prices are
//       checked afterwards: a row whose run did not lower every price is marked as failed. With
//       --log-dir, each run's run log is kept there as run-<label>-<N>.log.
//
//   bench_run startup --tool PATH --runs K --csv FILE
//       From posix_spawn of the tool to the first command that reaches a scripted DevTools peer
//       over the WebSocket (probe, tab discovery, version lookup and dial on the way), K times.
//
// Each row is printed as it is measured and appended to FILE as CSV (a header first when FILE
// is new or empty). The exit status is 1 when a run failed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/devtools_peer.hpp"
#include "support/e2e.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
using zelkora::testing::Chromium;
using zelkora::testing::DemoMarket;
using zelkora::testing::DemoOptions;
using zelkora::testing::DevToolsPeer;
using zelkora::testing::TempDir;

constexpr std::string_view kPassStart = "出品中の商品一覧からログファイル作成開始";
constexpr std::string_view kPassEnd = "出品中の商品一覧からログファイル作成終了";
constexpr std::string_view kProcessing = "Processing ";
constexpr std::string_view kEdited = "の価格変更完了";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_run: %s\n", what.c_str());
    std::exit(2);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- The tool as a child process ----

struct Line {
    Clock::time_point at;
    std::string text;
};

struct Finished {
    int status = -1;  // exit status, 128 + signal, or -1 when it was killed at the bound
    Clock::duration wall{};
    std::vector<Line> out;  // standard output, line by line, each stamped when it arrived
    long maxRssKiB = 0;
    double cpuSeconds = 0;
};

class Tool {
  public:
    // Starts the tool in `dir` with `env` added; standard output comes through a pipe, standard
    // error goes to `errPath`.
    Tool(const std::string& path, const std::string& dir,
         const std::vector<std::pair<std::string, std::string>>& env, const std::string& errPath) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            bool replaced = false;
            for (const auto& [name, value] : env) replaced |= v.starts_with(name + "=");
            if (!replaced) vars.emplace_back(v);
        }
        for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe: " + std::string(std::strerror(errno)));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string program = path;
        char* argv[] = {program.data(), nullptr};
        start_ = Clock::now();
        const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) die("cannot start " + path + ": " + std::strerror(rc));
        out_ = fds[0];
    }
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;

    Clock::time_point started() const { return start_; }

    // Reads standard output to its end (or the bound), then reaps the process with its usage.
    Finished finish(Clock::duration bound) {
        Finished f;
        const auto deadline = start_ + bound;
        std::string pending;
        char buf[65536];
        bool timedOut = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                break;
            }
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the end of the output: the tool has ended
            const auto now = Clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                f.out.push_back({now, pending.substr(0, eol)});
                pending.erase(0, eol + 1);
            }
        }
        if (timedOut) ::kill(pid_, SIGKILL);
        int status = 0;
        rusage usage{};
        ::wait4(pid_, &status, 0, &usage);
        f.wall = Clock::now() - start_;
        pid_ = -1;
        if (!pending.empty()) f.out.push_back({Clock::now(), pending});
        f.status = timedOut              ? -1
                   : WIFEXITED(status)   ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : -1;
        f.maxRssKiB = usage.ru_maxrss;
        f.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return f;
    }

    // Ends the tool at once (start-up runs do not wait for it to finish).
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    Clock::time_point start_;
};

// ---- CSV ----

class Csv {
  public:
    Csv(const std::string& path, const std::string& header) : out_(path, std::ios::app) {
        if (!out_) die("cannot write " + path);
        if (out_.tellp() == 0) out_ << header << "\n";
    }
    template <class... T>
    void row(const T&... fields) {
        bool first = true;
        ((out_ << (first ? "" : ",") << fields, first = false), ...);
        out_ << "\n";
        out_.flush();
    }

  private:
    std::ofstream out_;
};

// ---- Whole runs ----

struct Pass {
    std::optional<Clock::time_point> start, end;
    double ms() const { return start && end ? std::chrono::duration<double, std::milli>(*end - *start).count() : -1; }
};

// Busy and total CPU time of the whole machine so far, in clock ticks (/proc/stat's "cpu" line).
std::pair<double, double> machineTicks() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    const double busy = user + nice + system + irq + softirq + steal;
    return {busy, busy + idle + iowait};
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool wholeRun(const std::string& tool, const std::string& label, int waitTime, std::size_t items,
              Csv& csv, const std::string& logDir) {
    DemoOptions demoOptions;
    demoOptions.generate = items;
    auto demo = DemoMarket::launch(demoOptions);
    if (!demo) die("demo market: " + demo.error().message());
    auto chrome = Chromium::launch();
    if (!chrome) die("Chromium: " + chrome.error().message());
    TempDir work;
    if (work.path().empty()) die("no temporary folder");

    // Pauses: two per edited item; everything else is the run's own cost.
    const auto bound = std::chrono::seconds(120) +
                       std::chrono::milliseconds(items * (2000 * waitTime + 1000));
    Tool run(tool, work.path(),
             {{"ZELKORA_ORIGIN", demo->origin()},
              {"ZELKORA_SIGNIN_HOST", "localhost"},
              {"ZELKORA_DEBUG_PORT", std::to_string(chrome->port())},
              {"ZELKORA_CHROME", "/nonexistent"}},
             work.path() + "/stderr");
    const auto ticks0 = machineTicks();
    Finished f = run.finish(bound);
    const auto ticks1 = machineTicks();
    // The share of both cores that was busy during the run: the tool, Chromium and the demo.
    const double machineBusy = ticks1.second > ticks0.second
                                   ? 100.0 * (ticks1.first - ticks0.first) /
                                         (ticks1.second - ticks0.second)
                                   : -1;

    Pass passes[2];
    int passIndex = -1;
    std::size_t edited = 0;
    std::vector<Clock::time_point> itemStarts;
    for (const Line& line : f.out) {
        if (line.text.find(kPassStart) != std::string::npos && passIndex < 1) {
            passes[++passIndex].start = line.at;
        } else if (line.text.find(kPassEnd) != std::string::npos && passIndex >= 0) {
            passes[passIndex].end = line.at;
        } else if (line.text.starts_with(kProcessing)) {
            itemStarts.push_back(line.at);
        } else if (line.text.find(kEdited) != std::string::npos) {
            ++edited;
        }
    }
    // Per item: from one "Processing" line to the next (the last to the second pass's start).
    std::vector<double> perItemMs;
    for (std::size_t i = 0; i < itemStarts.size(); ++i) {
        const auto end = i + 1 < itemStarts.size() ? itemStarts[i + 1]
                         : passes[1].start        ? *passes[1].start
                                                  : itemStarts[i];
        perItemMs.push_back(std::chrono::duration<double, std::milli>(end - itemStarts[i]).count() -
                            2000.0 * waitTime);
    }

    // Every price must have come down by 100 yen (all generated prices are at least 3000).
    std::size_t lowered = 0;
    const json::value state = demo->state();
    if (const auto* list = state.is_object() ? state.as_object().if_contains("items") : nullptr;
        list && list->is_array()) {
        std::size_t index = 0;
        for (const auto& item : list->as_array()) {
            ++index;
            const auto* price = item.as_object().if_contains("price");
            if (price && price->is_int64() &&
                price->as_int64() == std::max<std::int64_t>(3000, 3000 + std::int64_t(index) - 1 - 100))
                ++lowered;
        }
    }
    const bool ok = f.status == 0 && edited == items && lowered == items && passes[0].ms() >= 0 &&
                    passes[1].ms() >= 0;

    const double wall = seconds(f.wall);
    // The run's fixed parts: from start to the first price log pass (browser check, tab, attach,
    // top page, listings, sign-in check), and from the end of the second pass to the exit (the
    // release of the tab).
    const double lead = passes[0].start ? seconds(*passes[0].start - run.started()) : -1;
    const double tail = passes[1].end ? seconds(run.started() + f.wall - *passes[1].end) : -1;
    const double pauses = 2.0 * waitTime * static_cast<double>(edited);
    const double overhead = wall - pauses;
    const double n = static_cast<double>(items);
    std::printf("%-9s %6zu %6zu %9.2f %9.1f %9.2f %10.1f %10.1f %9.3f %9.3f %7.2f %7.2f %8.1f %7.2f %6.2f%% %6.1f%%  %s\n",
                label.c_str(), items, edited, wall, pauses, overhead, overhead * 1000 / n,
                median(perItemMs), passes[0].ms() / n, passes[1].ms() / n, lead, tail,
                f.maxRssKiB / 1024.0,
                f.cpuSeconds, 100.0 * f.cpuSeconds / wall, machineBusy, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    csv.row(label, waitTime, items, edited, lowered, f.status, wall, pauses, overhead,
            overhead * 1000 / n, median(perItemMs), passes[0].ms(), passes[1].ms(),
            passes[0].ms() / n, passes[1].ms() / n, lead, tail, f.maxRssKiB, f.cpuSeconds,
            100.0 * f.cpuSeconds / wall, machineBusy, ok ? "ok" : "failed");
    if (!logDir.empty()) {
        std::ofstream(logDir + "/run-" + label + "-" + std::to_string(items) + ".log")
            << zelkora::testing::readFile(work.path() + "/stderr");
    }
    if (!ok) {
        std::fprintf(stderr, "bench_run: the run with %zu items failed (status %d, %zu edited, %zu lowered); its run log:\n%s\n",
                     items, f.status, edited, lowered,
                     zelkora::testing::readFile(work.path() + "/stderr").substr(0, 4000).c_str());
    }
    return ok;
}

// ---- Start-up ----

bool startup(const std::string& tool, int runs, Csv& csv) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        DevToolsPeer peer;
        peer.setTargetList(R"([{"id":"PAGE-1","type":"page","url":"chrome://newtab/","title":"New Tab"}])");
        TempDir work;
        Tool run(tool, work.path(),
                 {{"ZELKORA_ORIGIN", "http://127.0.0.1:9"},
                  {"ZELKORA_SIGNIN_HOST", "localhost"},
                  {"ZELKORA_DEBUG_PORT", std::to_string(peer.port())},
                  {"ZELKORA_CHROME", "/nonexistent"}},
                 "/dev/null");
        auto first = peer.waitFor([](const json::object&) { return true; }, 10s);
        const auto at = Clock::now();
        run.kill();
        if (!first) {
            std::fprintf(stderr, "bench_run: no command reached the peer within 10 s\n");
            return false;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(at - run.started()).count());
        csv.row("startup", i + 1, ms.back(), zelkora::testing::methodOf(*first));
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("start-up to the first WebSocket command, %d runs: median %.2f ms, min %.2f ms, max %.2f ms\n",
                runs, sorted[sorted.size() / 2], sorted.front(), sorted.back());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) die("usage: bench_run runs|startup --tool PATH ...");
    const std::string mode = argv[1];
    std::string tool, label = "run", csvPath, logDir;
    int waitTime = 1;
    int runs = 20;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--tool") tool = value();
        else if (a == "--label") label = value();
        else if (a == "--csv") csvPath = value();
        else if (a == "--log-dir") logDir = value();
        else if (a == "--wait-time") waitTime = std::atoi(value().c_str());
        else if (a == "--runs") runs = std::max(1, std::atoi(value().c_str()));
        else if (!a.empty() && a[0] != '-') sizes.push_back(std::strtoul(a.c_str(), nullptr, 10));
        else die("unknown argument " + a);
    }
    if (tool.empty() || ::access(tool.c_str(), X_OK) != 0) die("--tool: not an executable: " + tool);
    if (char* real = ::realpath(tool.c_str(), nullptr)) {  // the tool runs in a folder of its own
        tool = real;
        std::free(real);
    }
    if (csvPath.empty()) die("--csv is needed");

    if (mode == "startup") {
        Csv csv(csvPath, "what,run,ms,first_command");
        return startup(tool, runs, csv) ? 0 : 1;
    }
    if (mode != "runs" || sizes.empty()) die("usage: bench_run runs --tool PATH ... N [N ...]");
    Csv csv(csvPath,
            "label,wait_time_s,items,edited,lowered,status,wall_s,pauses_s,overhead_s,"
            "overhead_per_item_ms,median_item_overhead_ms,log_pass1_ms,log_pass2_ms,"
            "log_pass1_per_entry_ms,log_pass2_per_entry_ms,lead_s,tail_s,peak_rss_kib,cpu_s,cpu_pct_of_wall,"
            "machine_busy_pct,outcome");
    std::printf("%-9s %6s %6s %9s %9s %9s %10s %10s %9s %9s %7s %7s %8s %7s %7s %7s\n", "build",
                "items", "edited", "wall s", "pauses s", "overhd s", "ovh/item", "item med",
                "log1 ms/e", "log2 ms/e", "lead s", "tail s", "RSS MB", "CPU s", "CPU", "machine");
    bool ok = true;
    for (std::size_t n : sizes) ok &= wholeRun(tool, label, waitTime, n, csv, logDir);
    return ok ? 0 : 1;
}
