#include "support/tool_run.hpp"

#include <sstream>

namespace zelkora::testing {

namespace {
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
}  // namespace

std::vector<std::string> ToolRun::logMessages() const {
    std::vector<std::string> messages;
    for (auto& line : splitLines(err)) messages.push_back(line.size() >= 20 ? line.substr(20) : line);
    return messages;
}

std::vector<std::string> ToolRun::outLines() const { return splitLines(out); }

std::string toolPath() { return ZELKORA_BINARY_DIR "/zelkora-discount"; }

ToolRun runTool(const std::string& workDir, const std::vector<std::pair<std::string, std::string>>& env,
                std::chrono::milliseconds bound) {
    ToolRun run;
    TempDir io;
    SpawnOptions options;
    options.env = env;
    options.stdoutPath = io.path() + "/stdout";
    options.stderrPath = io.path() + "/stderr";
    options.workingDir = workDir;
    ChildProcess child;
    const auto start = std::chrono::steady_clock::now();
    if (auto err = child.start(toolPath(), {}, options)) {
        run.err = err->message();
        return run;
    }
    run.status = child.waitExit(bound);
    if (run.status == -1) child.terminate();
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.out = readFile(options.stdoutPath);
    run.err = readFile(options.stderrPath);
    return run;
}

}  // namespace zelkora::testing
