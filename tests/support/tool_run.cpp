/*
 * Runs the built tool and the report program as child processes whose output goes to files in
 * temporary folders, and reads it back. runTool and runReport start, wait within a bound and
 * collect status and output in one call. WatchedTool keeps the tool running so a test can poll its
 * output and signal it. Helpers scan /proc for lingering processes, list log files and save
 * full-page screenshots.
 */
#include "support/tool_run.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelkora::testing {

namespace fs = std::filesystem;

// getline drops each newline and adds nothing after a final one: "a\nb\n" gives {"a", "b"},
// "a\n\nb" keeps the empty middle line, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<fs::path> priceLogs(const std::string& workDir) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing ZelkoraLog folder sets ec and yields no files instead of throwing; paths come back
    // sorted by name.
    for (auto& e : fs::directory_iterator(workDir + "/ZelkoraLog", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<pid_t> processesWith(const std::string& needle) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        // cmdline holds the arguments split by NUL bytes, so the needle is sought across all of
        // them; a process gone meanwhile reads as empty.
        if (readFile(e.path().string() + "/cmdline").find(needle) != std::string::npos)
            pids.push_back(std::stoi(n));
    }
    return pids;
}

std::vector<pid_t> processesLeftWith(const std::string& needle) {
    std::vector<pid_t> left;
    // Up to 100 polls of 100 ms, about 10 s; returns the last list, empty once none is left.
    for (int i = 0; i < 100; ++i) {
        left = processesWith(needle);
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return left;
}

std::vector<std::string> ToolRun::logMessages() const {
    std::vector<std::string> messages;
    // Drops a fixed 20-character prefix; shorter lines are kept whole.
    for (auto& line : splitLines(err)) messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    return messages;
}

std::vector<std::string> ToolRun::outLines() const { return splitLines(out); }

std::string toolPath() { return ZELKORA_BINARY_DIR "/zelkora-discount"; }

std::string makeProfileFolderIn(const std::string& dataHome) {
    const std::string profile = dataHome + "/zelkora-discount/chrome-profile";
    std::error_code ec;
    // Errors are ignored; both folders end up owner-only, whether new or not.
    fs::create_directories(profile, ec);
    for (const std::string& folder : {dataHome + "/zelkora-discount", profile})
        fs::permissions(folder, fs::perms::owner_all, ec);
    return profile;
}

MaybeError WatchedTool::start(const std::string& workDir,
                              const std::vector<std::pair<std::string, std::string>>& env) {
    SpawnOptions options;
    options.env = env;
    options.stdoutPath = io_.path() + "/stdout";
    options.stderrPath = io_.path() + "/stderr";
    options.workingDir = workDir;
    return child_.start(toolPath(), {}, options);
}

std::string WatchedTool::out() const { return readFile(io_.path() + "/stdout"); }
std::string WatchedTool::err() const { return readFile(io_.path() + "/stderr"); }

bool WatchedTool::waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < deadline;) {
        if (ready()) return true;
        if (!child_.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WatchedTool::waitForLine(const std::string& line, std::chrono::milliseconds bound,
                              std::size_t times) {
    return waitUntil(
        [&] {
            // Rereads all of stdout each poll and counts exact matches: times = 2 waits for the
            // same line twice.
            const auto lines = splitLines(out());
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
        },
        bound);
}

void WatchedTool::signal(int sig) { ::kill(child_.pid(), sig); }

ToolRun runTool(const std::string& workDir, const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound, const std::vector<std::string>& args) {
    ToolRun run;
    TempDir io;
    SpawnOptions options;
    options.env = env;
    options.stdoutPath = io.path() + "/stdout";
    options.stderrPath = io.path() + "/stderr";
    options.workingDir = workDir;
    ChildProcess child;
    const auto start = std::chrono::steady_clock::now();
    // On a spawn failure, err holds the spawn error and no output is read.
    if (auto err = child.start(toolPath(), args, options)) {
        run.err = err->message();
        return run;
    }
    // On timeout the status stays -1 after terminate(); elapsed includes the time taken to end the
    // process.
    run.status = child.waitExit(bound);
    if (run.status == -1) child.terminate();
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.out = readFile(options.stdoutPath);
    run.err = readFile(options.stderrPath);
    return run;
}

ReportRun runReport(const std::vector<std::string>& args, const std::string& workDir,
                    std::vector<std::pair<std::string, std::string>> env) {
    TempDir io;
    SpawnOptions options;
    options.stdoutPath = io.path() + "/stdout";
    options.stderrPath = io.path() + "/stderr";
    options.workingDir = workDir;
    options.env = std::move(env);
    ChildProcess child;
    ReportRun run;
    if (auto e = child.start(ZELKORA_BINARY_DIR "/zelkora-price-report", args, options)) {
        run.err = e->message();
        return run;
    }
    // A report still running after 30 s keeps status -1 and is left to the ChildProcess
    // destructor.
    run.status = child.waitExit(std::chrono::seconds(30));
    run.out = readFile(options.stdoutPath);
    run.err = readFile(options.stderrPath);
    return run;
}



namespace {

// A base64 text (as Page.captureScreenshot gives it) decoded.
std::string fromBase64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string out;
    // Each valid character adds 6 bits to acc, and with 8 pending the top byte is emitted: for
    // "TWE=", T (19) and W (22) give 12 bits and emit 77, 'M'; E (4) makes 10 and emits 97, 'a';
    // '=' is skipped.
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

MaybeError saveScreenshot(session::Session& tab, int width, bool mobile, const std::string& path) {
    // Viewport of `width` CSS pixels by 800 at scale 1; the override stays on the tab.
    if (auto r = tab.execute("Emulation.setDeviceMetricsOverride", {{"width", width},
                                                                    {"height", 800},
                                                                    {"deviceScaleFactor", 1},
                                                                    {"mobile", mobile}});
        !r)
        return r.error();
    auto metrics = tab.execute("Page.getLayoutMetrics");
    if (!metrics) return metrics.error();
    // The full content height, so the clip with captureBeyondViewport covers the whole page past
    // the viewport.
    const auto& size = metrics->at("cssContentSize").as_object();
    auto shot = tab.execute("Page.captureScreenshot", {{"format", "png"},
                                                       {"captureBeyondViewport", true},
                                                       {"clip",
                                                        {{"x", 0},
                                                         {"y", 0},
                                                         {"width", width},
                                                         {"height", size.at("height")},
                                                         {"scale", 1}}}});
    if (!shot) return shot.error();
    // The PNG arrives as base64 and is written decoded in binary mode.
    std::ofstream(path, std::ios::binary) << fromBase64(shot->at("data").as_string());
    return std::nullopt;
}

}  // namespace zelkora::testing
