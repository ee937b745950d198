// Runs the built zelkora-discount as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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

// Runs the tool in `workDir` with `env` added to the environment, for at most `bound`.
ToolRun runTool(const std::string& workDir, const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound = std::chrono::seconds(120));

// The tool's path in the build tree.
std::string toolPath();

// A text's lines, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// The price log files in `workDir`'s "ZelkoraLog" folder, in name order; none without the folder.
std::vector<std::filesystem::path> priceLogs(const std::string& workDir);

// Every live process whose command line mentions `needle` (a zombie's command line is empty).
std::vector<pid_t> processesWith(const std::string& needle);

// Waits up to 10 s until no process's command line mentions `needle`; gives those still there.
std::vector<pid_t> processesLeftWith(const std::string& needle);

}  // namespace zelkora::testing
