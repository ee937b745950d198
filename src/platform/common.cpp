// The parts of the platform interface that are pure logic, built on every system so that the unit
// tests of each see them.
#include "platform/platform.hpp"

#include <charconv>
#include <utility>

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
        const auto read = getenv(name);
        if (!read || !*read) continue;
        std::string path = **read;
        if (path.size() < 3 || path[1] != ':') continue;
        while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
        path += tail;
        bool seen = false;
        for (const auto& p : paths) seen = seen || p == path;
        if (!seen) paths.push_back(path);  // 32-bit Windows has one Program Files for both
    }
    return paths;
}

std::string profileFolderIn(System system, const Getenv& getenv,
                            const std::function<std::optional<std::string>()>& home) {
    // A variable that is unset, unreadable, empty or not absolute is passed over, as the XDG base
    // directories want it.
    auto absolute = [&](const char* name) -> std::optional<std::string> {
        const auto read = getenv(name);
        if (!read || !*read || (*read)->empty() || (*read)->front() != '/') return std::nullopt;
        std::string path = **read;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    constexpr const char* tail = "/zelkora-discount/chrome-profile";
    if (system == System::Linux)
        if (auto data = absolute("XDG_DATA_HOME")) return (*data == "/" ? "" : *data) + tail;
    auto base = absolute("HOME");
    if (!base) base = home();
    if (!base || base->empty()) return {};
    if (*base == "/") base->clear();
    return *base + (system == System::macOS ? "/Library/Application Support" : "/.local/share") +
           tail;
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

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      holder_(std::exchange(other.holder_, std::nullopt)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ != -1) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
        holder_ = std::exchange(other.holder_, std::nullopt);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ != -1) close(fd_);  // the lock goes with the last descriptor or handle
}

std::optional<std::int64_t> FileLock::parseHolder(std::string_view text) {
    std::int64_t pid = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, pid);
    if (ec == std::errc() && pid > 0 && end != last && *end == '\n') return pid;
    return std::nullopt;
}

}  // namespace zelkora::platform
