#include "report/report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/text.hpp"
#include "report/output.hpp"

namespace zelkora::report {

namespace {

constexpr const char* kProgram = "zelkora-price-report: ";

struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// A price log is a few hundred bytes per item: a file above this is not one the tool wrote.
constexpr std::size_t kMaxLogSize = 64 * 1024 * 1024;

std::string sizeText(std::size_t bytes) {
    return std::to_string(bytes) + " bytes, more than " + std::to_string(kMaxLogSize >> 20) +
           " MiB";
}

// The whole of a regular file of at most kMaxLogSize bytes into `buffer` (reused from file to
// file); an error text otherwise. Nothing else is opened: a FIFO would block its reader until a
// writer comes, a device may never end.
std::string readWhole(const std::string& path, std::string& buffer) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxLogSize)
        return sizeText(static_cast<std::size_t>(st.st_size));
    // Without blocking, should the name have become something else since.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::strerror(errno);
    if (::fstat(fd.get(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    buffer.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {  // it grew while being read
            if (got > kMaxLogSize) return sizeText(got);
            buffer.resize(std::min(got + 65536, kMaxLogSize + 1));
        }
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    return {};
}

bool isOurOwn(std::string_view name) {
    return name == kHtmlName || name == kCsvName ||
           (name.starts_with(".report.") && name.find(".tmp-") != std::string_view::npos);
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string pathIn(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

Result<History> readFolder(const std::string& dir, std::ostream& warnings) {
    std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
    if (!d) return Error("cannot read the folder " + dir + ": " + std::strerror(errno));
    std::vector<std::pair<LogName, std::string>> logs;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0)
                return Error("cannot read the folder " + dir + ": " + std::strerror(errno));
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == ".." || isOurOwn(name)) continue;
        if (auto logName = parseLogName(name)) {
            logs.emplace_back(*logName, name);
        } else if (e->d_type != DT_DIR) {
            warnings << kProgram << "passed over " << pathIn(dir, name)
                     << ": not a price log (its name is not YYYYMMDDhhmmss.log)\n";
        }
    }
    std::sort(logs.begin(), logs.end());

    History history;
    std::string buffer;
    std::vector<PriceLine> lines;
    for (const auto& [time, name] : logs) {
        const std::string path = pathIn(dir, name);
        if (auto failure = readWhole(path, buffer); !failure.empty()) {
            warnings << kProgram << "passed over " << path << ": " << failure << "\n";
            continue;
        }
        lines.clear();
        const ScanResult scan =
            scanPriceLog(buffer, [&](const PriceLine& line) { lines.push_back(line); });
        if (!scan.isPriceLog) {
            warnings << kProgram << "passed over " << path
                     << ": not a price log (it does not start with a run log line)\n";
            continue;
        }
        if (lines.empty()) {
            // An empty listing cannot be told from a run that stopped before the listings page
            // was read (a failed page load leaves the file empty, too): not taken as a shop
            // without items.
            warnings << kProgram << "passed over " << path
                     << (buffer.empty() ? ": empty" : ": no price line") << "\n";
            continue;
        }
        if (scan.cutShort)
            warnings << kProgram << path << ": cut short at the end; its whole lines are used\n";
        if (scan.malformed > 0)
            warnings << kProgram << path << ": passed over "
                     << plural(scan.malformed, "malformed price line", "malformed price lines")
                     << "\n";
        history.begin(time, name);
        for (const PriceLine& line : lines) history.add(line);
    }
    return history;
}

MaybeError replaceFile(const std::string& path, std::string_view content) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string tmp = dir + "." + base + ".tmp-" + std::to_string(::getpid());
    auto fail = [&](const std::string& op, int err) {
        ::unlink(tmp.c_str());
        return Error("cannot write " + path + ": " + op + ": " + std::strerror(err));
    };
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return Error("cannot write " + path + ": " + std::strerror(errno));
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) return fail("close", errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
    return std::nullopt;
}

std::vector<std::string> summaryLines(const History& history, const config::Pricing& pricing,
                                      const std::string& dir) {
    const auto& obs = history.observations();
    if (obs.empty()) return {"no price log file in " + dir, "0 items listed", "0 items gone"};
    std::size_t atFloor = 0, gone = 0;
    for (const Item& item : history.items()) {
        const Status s = history.status(item, pricing.ruleFor(item.id).floor);
        atFloor += s == Status::AtFloor;
        gone += s == Status::Gone;
    }
    auto when = [](const LogName& t) {
        std::string s = t.iso();
        s[10] = ' ';
        return s;
    };
    return {
        plural(obs.size(), "price log file", "price log files") + " from " +
            when(obs.front().time) + " to " + when(obs.back().time),
        plural(static_cast<std::size_t>(obs.back().listed), "item", "items") + " listed, asking " +
            groupDigits(obs.back().totalPrice) + " yen in all; " + std::to_string(atFloor) +
            (pricing.rules ? " at or below their own floor (rules of " + pricing.rules->file() + ")"
                           : " at or below the floor of " + groupDigits(pricing.minPrice) + " yen"),
        plural(gone, "item", "items") + " gone (seen before, not in the newest price log)",
    };
}

int makeReport(const std::string& dir, const config::Pricing& pricing, std::ostream& out,
               std::ostream& err) {
    auto history = readFolder(dir, err);
    if (!history) {
        err << kProgram << history.error().message() << "\n";
        return 2;
    }
    const std::string htmlPath = pathIn(dir, kHtmlName), csvPath = pathIn(dir, kCsvName);
    const PageInfo info{dir, text::localTime("%Y-%m-%d %H:%M"), pricing};
    for (const auto& [path, content] : {std::pair{htmlPath, renderHtml(*history, info)},
                                        std::pair{csvPath, renderCsv(*history, pricing)}}) {
        if (auto e = replaceFile(path, content)) {
            err << kProgram << e->message() << "\n";
            return 1;
        }
    }
    out << htmlPath << "\n" << csvPath << "\n";
    for (const auto& line : summaryLines(*history, pricing, dir)) out << line << "\n";
    return 0;
}

}  // namespace zelkora::report
