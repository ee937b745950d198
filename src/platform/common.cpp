// The parts of the platform interface that are pure logic, built on every system so that the unit
// tests of each see them.
#include "platform/platform.hpp"

namespace zelkora::platform {

std::vector<std::string> browserCandidates(System system, const Getenv& getenv) {
    switch (system) {
        case System::macOS:
            return {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
        case System::Linux:
            // Absolute paths only, never a search of PATH.
            return {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium",
                    "/usr/bin/chromium-browser", "/snap/bin/chromium"};
        case System::Windows:
            break;
    }
    // Where Chrome's installer puts it: for all users (64-bit, then 32-bit Program Files), then
    // for this user alone. A variable that is unset or not absolute gives no candidate.
    constexpr const char* tail = "\\Google\\Chrome\\Application\\chrome.exe";
    std::vector<std::string> paths;
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        const auto base = getenv(name);
        if (!base || base->size() < 3 || (*base)[1] != ':') continue;
        std::string path = *base;
        while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
        path += tail;
        bool seen = false;
        for (const auto& p : paths) seen = seen || p == path;
        if (!seen) paths.push_back(path);  // 32-bit Windows has one Program Files for both
    }
    return paths;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
    auto quote = [](std::string& line, const std::string& arg) {
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            return;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled, and the quote escaped; others stay as
            // they are.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');  // before the closing quote
        line += '"';
    };
    std::string line;
    quote(line, program);
    for (const auto& a : args) {
        line += ' ';
        quote(line, a);
    }
    return line;
}

}  // namespace zelkora::platform
