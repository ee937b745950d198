// The run sequence: the whole life of the tool, and the end actions it arms on the way.
#include <cstdio>
#include <optional>

#include "app/browser.hpp"
#include "app/market.hpp"
#include "app/tabs.hpp"
#include "common/run_log.hpp"

namespace zelkora::app {

namespace {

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
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (line.empty() || line.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

Context getContext(const config::Settings& settings, std::string id, session::Options options) {
    options.endpoint = "http://localhost:" + std::to_string(settings.debugPort);
    auto ctx = session::Session::make(std::move(id), options);
    std::weak_ptr<session::Session> weak = ctx;
    auto cancel1 = [weak] {
        if (auto s = weak.lock()) s->releaseConnection();
    };
    auto cancel2 = [weak] {
        if (auto s = weak.lock()) s->release();
    };
    return {std::move(ctx), std::move(cancel1), std::move(cancel2)};
}

int runTool(const config::Settings& settings) {
    Context context;  // held for the whole run; outlives the end actions that release it
    EndActions endActions;

    if (!isChromeRunning(settings)) {
        auto cmd = std::make_shared<BrowserProcess>(launchChrome(settings));
        endActions.arm([cmd] { cmd->kill(); });
    }

    std::string id = GetNewTabID(settings);
    context = getContext(settings, std::move(id));
    endActions.arm(context.cancel1);
    endActions.arm(context.cancel2);
    Session& ctx = *context.ctx;

    loginChrome(ctx, settings);
    auto [itemIDs, onListings] = NavigateToZelkoraMyPageListings(ctx, settings);
    (void)onListings;  // the sign-in check reads the tab's address itself

    auto [ng, err] = IsLoginDomain(ctx, settings);
    if (err) {
        runlog::print("エラー: " + err->message());
        return 0;
    }
    if (ng) {
        runlog::print("未ログインのためログインしてください");
        return 0;
    }

    // A failed price log pass leaves no trace of its own; the run log tells the seller, and the
    // run goes on.
    auto logPass = [&] {
        if (auto err = logPrice(ctx, settings, itemIDs))
            runlog::print("出品中の商品一覧からログファイル作成失敗: " + err->message());
    };
    logPass();
    discountPrices(ctx, settings, itemIDs);
    logPass();
    return 0;
}

}  // namespace zelkora::app
