// The run sequence: the whole life of the tool, and the end actions it arms on the way.
#include <csignal>
#include <cstdio>
#include <optional>

#include "app/browser.hpp"
#include "app/market.hpp"
#include "app/progress.hpp"
#include "app/run_lock.hpp"
#include "app/sign_in.hpp"
#include "app/stop.hpp"
#include "app/tabs.hpp"
#include "common/console.hpp"
#include "common/run_log.hpp"

namespace zelkora::app {

namespace {

// Runs `action` when the scope ends.
class ScopeExit {
  public:
    explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    std::function<void()> action_;
};

// End actions, run in the reverse of the order they were armed when the scope ends. A fatal run
// log line ends the process without running them.
class EndActions {
  public:
    void arm(std::function<void()> action) { actions_.push_back(std::move(action)); }
    ~EndActions() {
        for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
    }

  private:
    std::vector<std::function<void()>> actions_;
};

}  // namespace

void printLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') return console::write(stdout, line);
    console::write(stdout, std::string(line) + "\n");
}

Context getContext(const config::Settings& settings, std::string id, session::Options options) {
    options.endpoint = "http://localhost:" + std::to_string(settings.debugPort);
    auto ctx = session::Session::make(std::move(id), options);
    logDialogs(*ctx);
    std::weak_ptr<session::Session> weak = ctx;
    auto cancel1 = [weak] {
        if (auto s = weak.lock()) s->releaseConnection();
    };
    auto cancel2 = [weak] {
        if (auto s = weak.lock()) s->release();
    };
    return {std::move(ctx), std::move(cancel1), std::move(cancel2)};
}

int runTool(const config::Settings& settings, const RestorePlan* restore) {
    // One run per debugging endpoint: a second one ends here, before anything reaches the browser.
    // The lock is held until the process ends, past the end actions.
    auto locked = lockEndpoint(settings);
    if (!locked.lock) return locked.status;

    progress::beginRun();
    progress::StatusLine status(console::statusModeOfProcess());  // erased when the run ends
    Context context;  // held for the whole run; outlives the end actions that release it
    EndActions endActions;
    std::optional<OnStop> onStop;  // gone before the session, which its cancellation reaches
    int exitStatus = 0;            // what every way out below returns
    bool stopSaid = false;

    // After each stage: on a stop, or when the browser or the run's tab went away, say where the
    // run ended; the end actions follow.
    auto cut = [&] {
        if (const int sig = stopSignal()) {
            if (!stopSaid)
                runlog::print(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") +
                              " により中断しました（" + progress::whereText(progress::snapshot()) +
                              "）");
            stopSaid = true;
            return true;
        }
        if (!context.ctx) return false;
        const auto lost = context.ctx->lostReason();
        if (!lost) return false;
        runlog::print("ブラウザが使えなくなったため中断しました: " + *lost + "（" +
                      progress::whereText(progress::snapshot()) + "）");
        exitStatus = 1;
        return true;
    };
    // Every way out below is the run's end, marked before the end actions run: from there on a
    // stop signal no longer changes the exit status, and the end actions run in full. A signal
    // that came before the mark still stops the run, and says so if no stage has.
    const ScopeExit markEnd([&] {
        if (!endRun(exitStatus)) cut();
    });

    if (!isChromeRunning(settings)) {
        auto cmd = std::make_shared<BrowserProcess>(launchChrome(settings));
        endActions.arm([cmd] { cmd->stop(); });
    }
    if (cut()) return exitStatus;

    std::string id = GetNewTabID(settings);
    context = getContext(settings, std::move(id));
    endActions.arm(context.cancel1);
    endActions.arm(context.cancel2);
    Session& ctx = *context.ctx;
    onStop.emplace([&ctx] { ctx.interrupt(); });
    if (cut()) return exitStatus;

    loginChrome(ctx, settings);
    if (cut()) return exitStatus;
    auto [itemIDs, onListings] = NavigateToZelkoraMyPageListings(ctx, settings);
    if (cut()) return exitStatus;

    auto [ng, err] = IsLoginDomain(ctx, settings);
    if (cut()) return exitStatus;
    if (err) {
        runlog::print("エラー: " + err->message());
        return 0;
    }
    if (ng) {
        runlog::print("未ログインのためログインしてください");
        runlog::print(signInHintLine());
        return 0;
    }
    // A run that found nothing to work on says so: its price logs alone would look like a run.
    if (itemIDs.empty()) runlog::print(noItemsLine(onListings, settings));
    reportUnlistedRules(settings, itemIDs);  // a typo in the rules file shows at once

    // A seller signed out during the run is sent to the sign-in host by every page that follows:
    // the run stops at the first one, says how far it got, and the end actions follow.
    auto signedOut = [&] {
        runlog::print("実行中にログアウトされたため中断しました（" +
                      progress::whereText(progress::snapshot()) +
                      "）。未ログインのためログインしてください");
        runlog::print(signInHintLine());
        exitStatus = 1;
        return exitStatus;
    };

    // A failed price log pass leaves no trace of its own; the run log tells the seller, and the
    // run goes on. True when the seller was found signed out.
    auto logPass = [&](const char* label, PriceMap* read = nullptr) {
        progress::beginPass(label);
        auto err = logPrice(ctx, settings, itemIDs, read);
        if (!err || runCut(ctx)) return false;
        if (err->isWaitStopped()) return true;
        runlog::print("出品中の商品一覧からログファイル作成失敗: " + err->message());
        return false;
    };
    if (logPass(restore ? "価格ログ（復元前）" : "価格ログ（値引き前）")) return signedOut();
    if (cut()) return exitStatus;
    const std::string passName = restore ? "復元" : "値引き";
    progress::beginPass(settings.dryRun ? passName + "（プレビュー）" : passName);
    PriceMap announced;
    const DiscountOutcome discount =
        restore ? restorePrices(ctx, settings, itemIDs, *restore, &announced)
                : discountPrices(ctx, settings, itemIDs, &announced);
    if (cut()) return exitStatus;
    if (discount.signedOut) return signedOut();
    // A restore ends by naming the file's items that are no longer listed, left untouched.
    auto restoreEnd = [&] {
        if (restore) runlog::print(unlistedRestoreLine(*restore, itemIDs));
    };
    if (settings.dryRun) {
        // A preview changed nothing, so a second price log would only repeat the first.
        progress::endPass();
        if (discount.gaveUp) exitStatus = 1;
        endRun(exitStatus);  // the last pass has ended
        runlog::print(std::string("プレビュー終了: 価格が") + (restore ? "戻る" : "変わる") +
                      "商品は " + std::to_string(discount.changes) +
                      " 件です（何も変更していません）");
        restoreEnd();
        return exitStatus;
    }
    // After a pass that gave up, the second price log still records what the listings page
    // shows now.
    PriceMap shown;
    if (logPass(restore ? "価格ログ（復元後）" : "価格ログ（値引き後）", &shown))
        return signedOut();
    if (cut()) return exitStatus;
    progress::endPass();
    if (discount.gaveUp) exitStatus = 1;
    endRun(exitStatus);  // the last pass has ended
    // The discount pass does not look at the page after a save: the listings page tells whether
    // the shop took each new price (a shop may refuse a save and leave the form filled in).
    if (!ctx.ended())
        for (const auto& line : unconfirmedPriceLines(announced, shown)) runlog::print(line);
    restoreEnd();
    return exitStatus;
}

}  // namespace zelkora::app
