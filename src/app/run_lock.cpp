/*
 * Takes an exclusive lock file for one debugging endpoint inside a private per-user folder, so
 * that two runs never drive the same endpoint at once. The one-argument lockEndpoint looks up the
 * lock home and hands it to the two-argument one. That one checks the folder, builds the file name
 * from the endpoint and takes the RunLock. Each failure prints one line and yields status 1,
 * except a lock held by another run, which yields kExitBusy.
 */
#include "app/run_lock.hpp"

#include <cstdio>
#include <utility>

#include "common/run_log.hpp"

namespace zelkora::app {

namespace {

// Masking with 07777 keeps at most four octal digits, so the text always fits buf with its
// terminator; a mode of 040775 gives "0775".
std::string octal(std::uint32_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

std::string FolderProblem::text() const {
    switch (kind) {
        case Kind::Symlink:
            return path + " はシンボリックリンクです";
        case Kind::NotAFolder:
            return path + " はフォルダではありません";
        case Kind::OtherOwner:
            if (platform::thisSystem == platform::System::Windows)  // an account, no user ID
                return path + " は別のユーザー（" + reason + "）のフォルダです";
            return path + " は別のユーザー（UID " + std::to_string(owner) + "）のフォルダです";
        case Kind::Writable:
            if (platform::thisSystem == platform::System::Windows)  // an access list, no mode
                return path + " は他のユーザー（" + reason + "）が書き込めます";
            return path + " はグループか他のユーザーが書き込めます（モード " + octal(mode) + "）";
        case Kind::Unusable:
            break;
    }
    // Unusable, and any kind the switch does not return for, ends here with the platform's reason.
    return path + " を使えません: " + reason;
}

std::optional<FolderProblem> ensurePrivateFolder(const std::string& path, platform::UserId uid) {
    // The platform's problem is copied into the app's subclass so that callers get text().
    if (auto problem = platform::ensurePrivateFolder(path, uid)) return FolderProblem{*problem};
    return std::nullopt;
}

RunLockOutcome lockEndpoint(const config::Settings& settings) {
    auto home = platform::lockHome();
    if (!home) {
        runlog::print("実行中の印（ロックファイル）のフォルダを決められません: " +
                      home.error().message());
        return {std::nullopt, 1};
    }
    return lockEndpoint(settings, *home);
}

RunLockOutcome lockEndpoint(const config::Settings& settings, const std::string& home) {
    const std::string folder = lockFolder(home);
    // A folder that cannot be made or fails the check stops the run before any lock file is
    // created in it.
    if (auto problem = ensurePrivateFolder(folder, platform::currentUser())) {
        runlog::print("実行中の印（ロックファイル）のフォルダを使えません: " + problem->text() +
                      "。取り除いてから、もう一度実行してください");
        return {std::nullopt, 1};
    }
    // One file per endpoint: runs against other ports do not wait for each other.
    const std::string endpoint = settings.debugEndpoint();
    // An endpoint such as "localhost:9222" gives "zelkora-discount-localhost-9222.lock", because
    // each colon is swapped for a dash.
    std::string name = "zelkora-discount-" + endpoint + ".lock";
    for (char& c : name)
        if (c == ':') c = '-';
    auto lock = RunLock::take(folder + platform::separator + name);
    // An error means the file could not be opened or locked at all; a lock already held by another
    // run is not an error and shows up as held() being false.
    if (!lock) {
        runlog::print("実行中の印（ロックファイル）を作れません: " + lock.error().message());
        return {std::nullopt, 1};
    }
    if (!lock->held()) {
        // The holder's PID is optional, and the line leaves it out when it could not be read.
        const auto pid = lock->holder();
        runlog::print(endpoint + " のブラウザで別の実行が進行中です" +
                      (pid ? "（PID " + std::to_string(*pid) + "）" : std::string()) +
                      "。終わってから、もう一度実行してください");
        return {std::nullopt, kExitBusy};
    }
    // The lock moves into the outcome, so it stays held for as long as the caller keeps the
    // outcome.
    return {std::move(*lock), 0};
}

}  // namespace zelkora::app
