#include "app/browser.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "app/run_lock.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"

namespace zelkora::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The look-up of the endpoint's name comes before the connect, and is not part of its limit: a
// busy machine may take a while to start the look-up's thread and read its hosts file.
constexpr auto kLookupLimit = std::chrono::seconds(5);

// How often the probe connects when an attempt gets no answer at all.
constexpr int kProbeAttempts = 4;

}  // namespace

MaybeError connectOnce(const std::string& address, std::chrono::milliseconds limit) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return Error("address " + address + ": missing port");
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);

    asio::io_context io;
    tcp::resolver resolver(io);
    std::optional<boost::system::error_code> resolved;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, port,
                           [&](boost::system::error_code ec, tcp::resolver::results_type r) {
                               resolved = ec;
                               endpoints = std::move(r);
                           });
    io.run_for(kLookupLimit);
    if (!resolved) {
        resolver.cancel();
        io.restart();
        io.run();
        return Error("dial tcp " + address + ": lookup timed out", ErrorKind::Timeout);
    }
    if (*resolved) return Error("dial tcp " + address + ": " + resolved->message());

    tcp::socket socket(io);
    std::optional<boost::system::error_code> outcome;
    asio::async_connect(socket, endpoints,
                        [&](boost::system::error_code ec, const tcp::endpoint&) { outcome = ec; });
    io.restart();
    io.run_for(limit);
    boost::system::error_code ignored;
    if (!outcome) {
        socket.close(ignored);
        io.restart();
        io.run();
        return Error("dial tcp " + address + ": i/o timeout", ErrorKind::Timeout);
    }
    socket.close(ignored);
    if (*outcome) return Error("dial tcp " + address + ": " + outcome->message());
    return std::nullopt;
}

bool isChromeRunning(const config::Settings& settings) {
    // A port of this machine answers a connect at once: it is accepted, or refused when nothing
    // listens. A connect without any answer within its time is a busy machine (or a browser too
    // busy to take it), not a sign that no browser is there: it is tried again before a second
    // browser is started beside the first.
    for (int attempt = 1;; ++attempt) {
        auto err = connectOnce(settings.debugEndpoint(), std::chrono::milliseconds(500));
        if (!err) return true;
        if (!err->isTimeout() || attempt == kProbeAttempts || stopRequested()) return false;
    }
}

MaybeError waitForPort(const std::string& address, std::chrono::milliseconds timeout) {
    return waitForPort(address, timeout, {}).error;
}

PortWait waitForPort(const std::string& address, std::chrono::milliseconds timeout,
                     const std::function<std::optional<BrowserEnd>()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto err = connectOnce(address, std::chrono::milliseconds(500));
        if (!err) return {};
        // A browser that has ended will not open its port: no need to wait out the deadline.
        if (ended)
            if (auto end = ended()) return {std::move(err), end};
        if (std::chrono::steady_clock::now() > deadline || stopRequested()) return {err, {}};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

Result<std::string> browserProgram(const config::Settings& settings, Platform platform,
                                   const IsExecutable& isExecutable,
                                   const platform::Getenv& getenv) {
    if (!settings.chromePath.empty()) return settings.chromePath;
    const auto candidates = platform::browserCandidates(platform, getenv);
    if (platform == Platform::macOS) return candidates.front();
    std::string tried;
    for (const std::string& path : candidates) {
        if (isExecutable(path)) return path;
        tried += (tried.empty() ? "" : ", ") + path;
    }
    if (tried.empty()) return Error("no browser found; set ZELKORA_CHROME to the browser's path");
    return Error("no browser found at " + tried + "; set ZELKORA_CHROME to the browser's path");
}

std::vector<std::string> chromeArguments(const config::Settings& settings) {
    return {
        "--remote-debugging-port=" + std::to_string(settings.debugPort),
        "--user-data-dir=" + settings.chromeProfile,
        "--no-first-run",
        "--no-default-browser-check",
    };
}

Result<BrowserProcess> startBrowser(const std::string& program,
                                    const std::vector<std::string>& args) {
    auto process = platform::Process::start(program, args);
    if (!process) return process.error();
    return BrowserProcess(std::move(*process));
}

void checkProfileFolder(const config::Settings& settings) {
    if (settings.chromeProfile.empty())
        runlog::fatal(
            "Chrome のプロファイルフォルダの既定の場所がありません（ホームフォルダが見つかりませ"
            "ん）。ZELKORA_CHROME_PROFILE で自分だけのフォルダを指定してください");
    const auto problem = ensurePrivateFolder(settings.chromeProfile, platform::currentUser());
    if (!problem) return;
    // The profile receives the seller's signed-in session: never one that someone else can reach.
    std::string todo;
    switch (problem->kind) {
        case FolderProblem::Kind::Writable:
            todo = "chmod 700 " + problem->path + " で自分だけのフォルダにするか、";
            break;
        case FolderProblem::Kind::Symlink:
        case FolderProblem::Kind::NotAFolder:
        case FolderProblem::Kind::OtherOwner:
            todo = "それを取り除くか、";
            break;
        case FolderProblem::Kind::Unusable:
            break;
    }
    runlog::fatal("Chrome のプロファイルフォルダを使えません: " + problem->text() + "。" + todo +
                  "ZELKORA_CHROME_PROFILE で自分だけのフォルダを指定してください");
}

std::string endedBeforePortMessage(const BrowserEnd& end, const config::Settings& settings,
                                   Platform platform) {
    std::string status;
    if (end.bySignal) {
        status = "シグナル " + std::to_string(end.code) + " で終了";
    } else if (end.code < 0) {
        status = "終了ステータスは不明";
    } else if (platform == Platform::Windows && end.code >= 0x10000) {
        // Windows's own codes (0xC0000005 and the like) are known by their hexadecimal form.
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%08llX", static_cast<unsigned long long>(end.code));
        status = std::string("終了コード ") + hex;
    } else {
        status = (platform == Platform::Windows ? "終了コード " : "終了ステータス ") +
                 std::to_string(end.code);
    }
    return "Chrome がデバッグポートを開く前に終了しました（" + status +
           "）。考えられる原因: このプロファイル（" + settings.chromeProfile +
           "）の Chrome がデバッグポートなしですでに開いている（閉じてからやり直してください）、"
           "または画面（ディスプレイ）がない";
}

namespace {

// `text` as one word of a POSIX shell, in single quotes.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::optional<std::string> oldProfileMessage(const config::Settings& settings,
                                             const std::string& defaultProfile,
                                             const std::string& oldFolder) {
    // Only the seller's own old folder: one that someone else made at that well-known name may
    // hold their session, not the seller's.
    if (thisPlatform == Platform::Windows || settings.chromeProfile.empty() ||
        settings.chromeProfile != defaultProfile || platform::exists(settings.chromeProfile) ||
        !platform::isFolderOf(oldFolder, platform::currentUser()))
        return std::nullopt;
    return "Chrome のプロファイルは " + settings.chromeProfile + " になりました（以前の " +
           oldFolder + " は誰でも書き込める場所にあり、再起動で消えることがあります）。" +
           oldFolder + " でのログインを引き継ぐには Chrome を閉じてから cp -a " +
           shellWord(oldFolder + "/.") + " " + shellWord(settings.chromeProfile + "/") +
           " を実行するか、zelkora-discount --sign-in でログインし直してください";
}

BrowserProcess launchChrome(const config::Settings& settings) {
    auto program = browserProgram(settings, thisPlatform, isExecutableFile);
    if (!program) runlog::fatal("Failed to start Chrome: " + program.error().message());
    // Looked at before the profile folder is made; said once the browser has started in it.
    const auto oldProfile = oldProfileMessage(settings);
    checkProfileFolder(settings);
    auto process = startBrowser(*program, chromeArguments(settings));
    if (!process) runlog::fatal("Failed to start Chrome: " + process.error().message());
    if (oldProfile) runlog::print(*oldProfile);
    runlog::print("Chrome process started...");
    auto wait = waitForPort(settings.debugEndpoint(), std::chrono::seconds(10),
                            [&] { return process->ended(); });
    if (wait.error) {
        // A stop comes first: a Ctrl-C reaches the browser too, and may have ended it.
        if (stopRequested()) return std::move(*process);  // the run stops, and kills it
        if (wait.end) runlog::fatal(endedBeforePortMessage(*wait.end, settings));
        runlog::fatal("Chrome didn't open port in time: " + wait.error->message());
    }
    runlog::print("Chrome is ready to accept DevTools Protocol connections.");
    return std::move(*process);
}

}  // namespace zelkora::app
