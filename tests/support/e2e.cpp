/*
 * Provides the end-to-end test helpers: child processes started with posix_spawn, a blocking
 * loopback HTTP client, and launchers for a headless Chromium and the demo market binary.
 * ChildProcess keeps a pid, whether it leads its own process group, and a cached exit status;
 * waitExit fills that cache, and running, terminate, signal and the destructor all read it.
 * Chromium::launch and DemoMarket::launch each create a TempDir and start their binary with output
 * redirected into it. They then poll a file for the listening port until the service answers, the
 * process ends, or a deadline passes. Helpers that return service data report failures through
 * ADD_FAILURE instead of an error value.
 */
#include "support/e2e.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Read by ChildProcess::start to copy the test runner's own environment into the child's.
extern char** environ;

namespace zelkora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Binding to port 0 on loopback lets the system choose a free port, which is read back from the
// bound endpoint; 0 is returned when opening, binding or reading the endpoint fails.
std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (ec) return 0;
    return acceptor.local_endpoint(ec).port();
}

// A missing or unreadable file yields "", so the launch loops below simply find no newline yet and
// keep polling.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts processes of group pgid that still exist and are neither zombie (Z) nor dead (X), by
// reading /proc/<pid>/stat for every numeric entry. A process that vanishes during the scan reads
// as "" and is skipped.
std::size_t liveProcessesInGroup(pid_t pgid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid pgrp ...": the fields after the last ')' are plain.
        const std::string stat = readFile(entry.path().string() + "/stat");
        // The command name in parentheses may itself contain spaces or ')', so parsing starts
        // after the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') ++n;
    }
    return n;
}

// TempDir ------------------------------------------------------------------------------------

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty, which both launchers
    // check before using the folder.
    std::string pattern = "/tmp/zelkora-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

// An empty path, from a failed mkdtemp or a moved-from object, leaves nothing to remove; removal
// errors are ignored.
TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // The current directory is handed to a local that is destroyed at the end of this block;
        // `other` is left with an empty path so its destructor removes nothing.
        TempDir gone(std::move(*this));
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// ChildProcess -------------------------------------------------------------------------------

namespace {

// RAII holders for posix_spawn's attribute objects.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
};

// Whether any process of group `pgid` still runs.
bool groupRunning(pid_t pgid) {
    return liveProcessesInGroup(pgid) > 0;
}

// Follows the shell convention: a normal exit gives its code, and death by signal gives 128 plus
// the signal number, e.g. SIGKILL (9) gives 137. Anything else gives -1.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

// Kills the process (or its whole group), reaps it for up to 5 s, and then waits up to 2 s more
// for other group members. pid_ doubles as the group id because the child was made its group's
// leader.
ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    signal(SIGKILL);
    waitExit(5s);
    if (group_) {
        // Give the rest of the group a moment to go, so its files can be removed after us.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (groupRunning(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
}

// The source is left with pid -1, so its destructor returns at once and cannot kill the process
// now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old process moves into `gone`, whose destructor kills and reaps it before this block
        // ends.
        ChildProcess gone(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        status_ = other.status_;
    }
    return *this;
}

MaybeError ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                               const SpawnOptions& options) {
    // pid_ stays set after the child exits, so each ChildProcess can start at most one process.
    if (pid_ > 0) return Error("start " + path + ": a process was already started");

    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into argvText, which must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The map merges the inherited environment with options.env, so an option overrides an
    // inherited variable of the same name. Entries without '=' are dropped, and the child gets the
    // variables sorted by name.
    std::map<std::string, std::string> envMap;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        envMap[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : options.env) envMap[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : envMap) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    FileActions actions;
    // stdin comes from /dev/null; stdout is created or truncated at stdoutPath.
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.value, 1, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.stderrPath == options.stdoutPath) {
        // When both streams name one file, fd 2 duplicates fd 1 so they share one file offset;
        // opening the file twice would give two offsets that overwrite each other's output.
        posix_spawn_file_actions_adddup2(&actions.value, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions.value, 2, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions.value, options.workingDir.c_str());

    SpawnAttr attr;
    // The child starts with no blocked signals and default handling of every signal, whatever the
    // test runner set for itself.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.value, &none);
    posix_spawnattr_setsigdefault(&attr.value, &all);
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child the leader of a new group whose id equals its pid, which is why
        // signal and waitExit address the group as -pid_.
        posix_spawnattr_setpgroup(&attr.value, 0);
    }
    posix_spawnattr_setflags(&attr.value, flags);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so rc is what strerror
    // describes.
    if (int rc =
            posix_spawn(&pid, path.c_str(), &actions.value, &attr.value, argv.data(), envp.data());
        rc != 0)
        return Error("start " + path + ": " + std::strerror(rc));
    pid_ = pid;
    group_ = options.ownProcessGroup;
    status_.reset();
    return std::nullopt;
}

// False when nothing was started or an exit status is already cached; otherwise makes one
// non-blocking wait, which reaps the child if it has ended.
bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    return waitExit(0ms) == -1;
}

// Returns the cached status, or polls waitpid every 10 ms until the bound passes; a zero bound
// makes exactly one check. A return of -1 means still running, not started, or a status that could
// not be decoded; callers tell these apart by whether status_ is set.
int ChildProcess::waitExit(std::chrono::milliseconds bound) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(raw);
            // The rest of its process group may outlive the leader: end it too.
            if (group_) ::kill(-pid_, SIGKILL);
            return *status_;
        }
        // EINTR just repeats the poll. Any other error, such as a child that was already reaped
        // elsewhere, caches -1 so later calls stop waiting.
        if (r < 0 && errno != EINTR) {
            status_ = -1;  // not our child any more: nothing left to wait for
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Sends SIGTERM and allows 3 s, then SIGKILL and 5 s more; a process whose status is already
// cached is not signalled again.
int ChildProcess::terminate() {
    if (pid_ <= 0) return -1;
    if (status_) return *status_;
    signal(SIGTERM);
    int status = waitExit(3s);
    // A -1 with no cached status means the process still runs. A -1 with a cached status means it
    // already ended, so no kill is sent.
    if (status == -1 && !status_) {
        signal(SIGKILL);
        status = waitExit(5s);
    }
    return status;
}

// Without its own group, the pid is signalled only while unreaped, since after reaping that number
// may belong to an unrelated process.
void ChildProcess::signal(int sig) {
    if (pid_ <= 0) return;
    if (group_) {
        // The group outlives a reaped leader while any member runs; its id is not reused meanwhile.
        ::kill(-pid_, sig);
    } else if (!status_) {
        ::kill(pid_, sig);
    }
}

// HTTP ---------------------------------------------------------------------------------------

Result<HttpResponse> httpRequest(std::string_view method, std::uint16_t port,
                                 std::string_view target, std::string_view body,
                                 std::string_view host, std::chrono::milliseconds timeout) {
    const std::string what = std::string(method) + " http://" + std::string(host) + ":" +
                             std::to_string(port) + std::string(target);
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    if (req.method() == http::verb::unknown) return Error(what + ": unknown method");
    req.set(http::field::host, std::string(host) + ":" + std::to_string(port));
    req.set(http::field::user_agent, "zelkora-tests");
    // A POST always gets a prepared payload, so an empty one still sends Content-Length: 0.
    if (!body.empty() || req.method() == http::verb::post) {
        req.body() = std::string(body);
        req.prepare_payload();
    }
    http::response_parser<http::string_body> parser;
    // The body limit is 64 MiB (67,108,864 bytes). A HEAD reply declares a length but carries no
    // body, so the parser is told to skip it.
    parser.body_limit(64 << 20);
    if (req.method() == http::verb::head) parser.skip(true);

    // Only the last step reached sets outcome. The handlers capture these locals by reference, and
    // run_for below runs them before the function returns.
    std::optional<beast::error_code> outcome;
    // One expiry covers connect, write and read together, so `timeout` bounds the whole exchange,
    // not each step.
    stream.expires_after(timeout);
    stream.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
            if (ec) return void(outcome = ec);
            http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                if (ec) return void(outcome = ec);
                http::async_read(stream, buffer, parser,
                                 [&](beast::error_code ec, std::size_t) { outcome = ec; });
            });
        });
    // The stream's own expiry ends every step; this second bound only guards against a bug.
    io.run_for(timeout + 1s);
    // An unset outcome means run_for ran out before any step finished; it is reported as a timeout
    // just like the stream's own expiry.
    if (!outcome) return Error(what + ": timed out", ErrorKind::Timeout);
    if (*outcome == beast::error::timeout) return Error(what + ": timed out", ErrorKind::Timeout);
    if (*outcome) return Error(what + ": " + outcome->message());

    // Any HTTP status counts as success here; callers check the status themselves.
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    out.contentType = std::string(res[http::field::content_type]);
    out.location = std::string(res[http::field::location]);
    out.body = std::move(res.body());
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
}

// Chromium -----------------------------------------------------------------------------------

Result<Chromium> Chromium::launch(const std::vector<std::string>& extraArgs) {
    Chromium chrome;
    if (chrome.dir_.path().empty()) return Error("chromium: cannot make a temporary folder");

    std::vector<std::string> args{"--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  // The browser picks its own port and names it in its
                                  // profile: no other test's browser can take it meanwhile.
                                  "--remote-debugging-port=0",
                                  "--user-data-dir=" + chrome.dir_.path() + "/profile"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Pushed after extraArgs, so about:blank is always the last argument.
    args.push_back("about:blank");

    SpawnOptions options;
    // Both streams share one log file, which takes the dup2 path in start. Chromium gets its own
    // process group so every process it spawns can be killed together.
    options.stdoutPath = options.stderrPath = chrome.dir_.path() + "/chromium.log";
    options.ownProcessGroup = true;
    if (auto e = chrome.process_.start("/usr/bin/chromium", args, options)) return *e;

    // Each 100 ms pass first reads the port once the file has a full first line, then asks
    // /json/version. Only a 200 reply ends the wait successfully; otherwise the process ending or
    // 20 s passing returns an error with the log.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::string portFile = chrome.dir_.path() + "/profile/DevToolsActivePort";
    for (;;) {
        if (chrome.port_ == 0) {
            // The file's first line is the port, once the browser listens on it.
            const std::string text = readFile(portFile);
            const auto end = text.find('\n');
            if (end != std::string::npos) {
                // A file beginning "41235\n" gives port 41235; a non-numeric line makes atoi
                // return 0 and is rejected as a bad port file.
                const int port = std::atoi(text.substr(0, end).c_str());
                if (port <= 0 || port > 65535)
                    return Error("chromium: bad port file: " + text.substr(0, end));
                chrome.port_ = static_cast<std::uint16_t>(port);
            }
        }
        if (chrome.port_ != 0) {
            auto reply = httpRequest("GET", chrome.port_, "/json/version", {}, "127.0.0.1", 2s);
            if (reply && reply->status == 200) return chrome;
        }
        if (!chrome.process_.running())
            return Error("chromium ended before its debugging endpoint answered:\n" + chrome.log());
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("chromium: no debugging endpoint within 20 s:\n" + chrome.log());
        std::this_thread::sleep_for(100ms);
    }
}

// Signals the whole group by its id directly, whatever the cached state, then reaps the leader for
// up to 5 s.
void Chromium::kill() {
    if (process_.pid() > 0) ::kill(-process_.pid(), SIGKILL);
    process_.waitExit(5s);
}

// Fetches at least once, then refetches every 50 ms while the list differs from `want` (same
// pairs, same order) and the bound has not passed. Returns the last list so the caller can compare
// it and report it.
std::vector<std::pair<std::string, std::string>> Chromium::targetsOnce(
    const std::vector<std::pair<std::string, std::string>>& want,
    std::chrono::milliseconds bound) const {
    auto now = targets();
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         now != want && std::chrono::steady_clock::now() < deadline; now = targets())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return now;
}

// Returns (id, url) of each "page" target in listing order. Entries that are not objects or lack
// string type, id or url are skipped. A failed request or a non-array body records a test failure
// and returns an empty list.
std::vector<std::pair<std::string, std::string>> Chromium::targets() const {
    std::vector<std::pair<std::string, std::string>> out;
    auto reply = httpRequest("GET", port_, "/json");
    if (!reply) {
        ADD_FAILURE() << reply.error().message();
        return out;
    }
    json::error_code ec;
    json::value list = json::parse(reply->body, ec);
    if (ec || !list.is_array()) {
        ADD_FAILURE() << "GET /json: not a JSON array: " << reply->body;
        return out;
    }
    for (const auto& t : list.get_array()) {
        const auto* o = t.if_object();
        if (!o) continue;
        const auto* type = o->if_contains("type");
        const auto* id = o->if_contains("id");
        const auto* url = o->if_contains("url");
        if (!type || !id || !url || !type->is_string() || !id->is_string() || !url->is_string())
            continue;
        if (type->get_string() == "page")
            out.emplace_back(std::string(id->get_string()), std::string(url->get_string()));
    }
    return out;
}

// DemoMarket ---------------------------------------------------------------------------------

Result<DemoMarket> DemoMarket::launch(const DemoOptions& options) {
    DemoMarket demo;
    if (demo.dir_.path().empty()) return Error("demo market: cannot make a temporary folder");

    // Port 0 lets the server choose its own port, which it reports on its first stdout line. A
    // generated item count replaces the data file; otherwise the given file or the source tree's
    // demo/items.json is used.
    std::vector<std::string> args{"--port", "0"};
    if (options.generate) {
        args.insert(args.end(), {"--generate", std::to_string(*options.generate)});
    } else {
        args.insert(args.end(), {"--data", options.dataFile.empty()
                                               ? std::string(ZELKORA_SOURCE_DIR "/demo/items.json")
                                               : options.dataFile});
    }
    if (options.signedOut) args.push_back("--signed-out");
    if (!options.fixturesDir.empty()) args.insert(args.end(), {"--fixtures", options.fixturesDir});
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    SpawnOptions spawn;
    spawn.stdoutPath = demo.dir_.path() + "/stdout";
    spawn.stderrPath = demo.dir_.path() + "/stderr";
    const std::string binary = ZELKORA_BINARY_DIR "/zelkora-demo-market";
    if (auto e = demo.process_.start(binary, args, spawn)) return *e;

    // Only a complete first line is parsed, so a half-written line is never read. "listening on
    // 40123\n" gives port 40123, and any other first line is an error. Polling runs every 20 ms
    // for up to 10 s.
    const std::string prefix = "listening on ";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::string out = readFile(spawn.stdoutPath);
        if (auto end = out.find('\n'); end != std::string::npos) {
            if (out.rfind(prefix, 0) != 0)
                return Error("demo market: unexpected first line: " + out.substr(0, end));
            const int port = std::atoi(out.substr(prefix.size(), end - prefix.size()).c_str());
            if (port <= 0 || port > 65535)
                return Error("demo market: bad port in: " + out.substr(0, end));
            demo.port_ = static_cast<std::uint16_t>(port);
            return demo;
        }
        if (!demo.process_.running())
            return Error("demo market ended at start: " + readFile(spawn.stderrPath));
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("demo market: no \"listening on\" line within 10 s");
        std::this_thread::sleep_for(20ms);
    }
}

// terminate escalates from SIGTERM to SIGKILL; for a process that was never started it returns at
// once.
DemoMarket::~DemoMarket() {
    process_.terminate();
}

// Returns the server's state as JSON, or null when the request fails or the status is not 200;
// each failure, including an unparsable body, adds a test failure.
json::value DemoMarket::state() const {
    auto reply = httpRequest("GET", port_, "/api/state");
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "GET /api/state: "
                      << (reply ? "status " + std::to_string(reply->status)
                                : reply.error().message());
        return nullptr;
    }
    json::error_code ec;
    json::value state = json::parse(reply->body, ec);
    if (ec) ADD_FAILURE() << "GET /api/state: not JSON: " << reply->body;
    return state;
}

void DemoMarket::setSignedOut(bool signedOut) const {
    // The flag is sent as the literal body "true" or "false".
    auto reply = httpRequest("POST", port_, "/api/signed-out", signedOut ? "true" : "false");
    if (!reply || reply->status != 200)
        ADD_FAILURE() << "POST /api/signed-out: "
                      << (reply ? "status " + std::to_string(reply->status)
                                : reply.error().message());
}

void DemoMarket::reset() const {
    // Sent with an empty body, which as a POST still carries Content-Length: 0; a failure message
    // includes the server's reply body.
    auto reply = httpRequest("POST", port_, "/api/reset");
    if (!reply || reply->status != 200)
        ADD_FAILURE() << "POST /api/reset: "
                      << (reply ? "status " + std::to_string(reply->status) + " " + reply->body
                                : reply.error().message());
}

}  // namespace zelkora::testing
