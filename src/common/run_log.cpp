#include "common/run_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/console.hpp"
#include "common/text.hpp"

namespace zelkora::runlog {

namespace {

struct Sink {
    std::mutex mutex;
    std::FILE* file = nullptr;  // nullptr: standard error
    int fileError = 0;          // errno of the first line that did not reach `file`
};

Sink& sink() {
    static Sink s;
    return s;
}

std::string formatLine(std::string_view message) {
    std::string line = text::localTime("%Y/%m/%d %H:%M:%S ");
    line.append(message);
    if (line.back() != '\n') line += '\n';
    return line;
}

void writeLine(std::string_view message) {
    const std::string line = formatLine(message);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.file) {
        errno = 0;
        const bool written = std::fwrite(line.data(), 1, line.size(), s.file) == line.size() &&
                             std::fflush(s.file) == 0;
        if (written) return;
        if (s.fileError == 0) s.fileError = errno != 0 ? errno : EIO;
        std::clearerr(s.file);  // later lines try the file again
    }
    console::write(stderr, line);
}

}  // namespace

void print(std::string_view message) {
    writeLine(message);
}

void fatal(std::string_view message) {
    console::setStatusMode(console::StatusMode::Off);  // the process ends with this line
    writeLine(message);
    std::fflush(nullptr);
    std::_Exit(1);
}

void redirect(std::FILE* file) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.file = file;
    s.fileError = 0;
}

int fileWriteError() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    return s.fileError;
}

}  // namespace zelkora::runlog
