// Runs the built zelkora-discount as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "session/session.hpp"
#include "support/e2e.hpp"

namespace zelkora::testing {

struct ToolRun {
    int status = -1;  // exit status; -1 when it did not end within the bound (it is then killed)
    std::string out;  // standard output
    std::string err;  // standard error (the run log)
    std::chrono::milliseconds elapsed{0};

    // The run log's messages, without their date and time prefix.
    std::vector<std::string> logMessages() const;
    // Standard output split into lines.
    std::vector<std::string> outLines() const;
};

// Runs the tool with `args` in `workDir` with `env` added to the environment, for at most `bound`.
ToolRun runTool(const std::string& workDir,
                const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound = std::chrono::seconds(120),
                const std::vector<std::string>& args = {});

// The tool's path in the build tree.
std::string toolPath();

// Makes the default profile folder under `dataHome` (a run's XDG_DATA_HOME) for this user alone,
// as a run that starts a browser would, and gives its path. A run that finds it there says
// nothing of an old profile folder that this machine's /tmp may hold.
std::string makeProfileFolderIn(const std::string& dataHome);

// The tool as a child process, watched while it runs; killed when the object goes.
class WatchedTool {
  public:
    MaybeError start(const std::string& workDir,
                     const std::vector<std::pair<std::string, std::string>>& env);
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits up to `bound` until `ready()` holds; false when the tool ended or time ran out.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound);
    // Waits up to `bound` until standard output holds `line` at least `times` times.
    bool waitForLine(const std::string& line, std::chrono::milliseconds bound,
                     std::size_t times = 1);
    void signal(int sig);
    // The exit status, or -1 when the tool did not end within `bound`.
    int waitExit(std::chrono::milliseconds bound) { return child_.waitExit(bound); }

  private:
    TempDir io_;
    ChildProcess child_;
};

// The price report program run with `args` in `workDir` (empty: here), with `env` added to the
// environment, for at most 30 s.
struct ReportRun {
    int status = -1;
    std::string out, err;
};
ReportRun runReport(const std::vector<std::string>& args, const std::string& workDir = {},
                    std::vector<std::pair<std::string, std::string>> env = {});

// Saves a PNG of the whole page that `tab` shows, laid out at `width` CSS pixels (as a phone when
// `mobile`), to `path`.
MaybeError saveScreenshot(session::Session& tab, int width, bool mobile, const std::string& path);

// A text's lines, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// The price log files in `workDir`'s "ZelkoraLog" folder, in name order; none without the folder.
std::vector<std::filesystem::path> priceLogs(const std::string& workDir);

// Every live process whose command line mentions `needle` (a zombie's command line is empty).
std::vector<pid_t> processesWith(const std::string& needle);

// Waits up to 10 s until no process's command line mentions `needle`; gives those still there.
std::vector<pid_t> processesLeftWith(const std::string& needle);

}  // namespace zelkora::testing
