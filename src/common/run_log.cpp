#include "common/run_log.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace zelkora::runlog {

namespace {

struct Sink {
    std::mutex mutex;
    std::FILE* file = nullptr;  // nullptr: standard error
};

Sink& sink() {
    static Sink s;
    return s;
}

std::string formatLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(prefix, n);
    line.append(message);
    if (line.back() != '\n') line += '\n';
    return line;
}

void writeLine(std::string_view message) {
    const std::string line = formatLine(message);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    std::FILE* out = s.file ? s.file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace

void print(std::string_view message) {
    writeLine(message);
}

void fatal(std::string_view message) {
    writeLine(message);
    std::fflush(nullptr);
    std::_Exit(1);
}

void redirect(std::FILE* file) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.file = file;
}

}  // namespace zelkora::runlog
