#include "common/run_log.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/console.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zelkora::runlog {

namespace {

struct Sink {
    std::mutex mutex;
    std::FILE* file = nullptr;  // nullptr: standard error
    int fileError = 0;          // errno of the first line that did not reach `file`
    bool midLine = false;       // a failed write left `file` ending inside a line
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
        // A failed write may have left part of a line in the file: that part is ended first, so
        // that this line does not run on from it.
        const std::string toFile = s.midLine ? "\n" + line : line;
        errno = 0;
        const std::size_t put = std::fwrite(toFile.data(), 1, toFile.size(), s.file);
        const bool written = put == toFile.size() && std::fflush(s.file) == 0;
        if (put > 0) s.midLine = toFile[put - 1] != '\n';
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
    platform::exitNow(1);
}

void redirect(std::FILE* file) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.file = file;
    s.fileError = 0;
    s.midLine = false;
}

int fileWriteError() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    return s.fileError;
}

}  // namespace zelkora::runlog
