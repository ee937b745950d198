#include "app/sign_in.hpp"

#include <optional>

#include "app/browser.hpp"
#include "app/run_lock.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "session/session.hpp"

namespace zelkora::app {

std::string signInHintLine() {
    return "ログインは zelkora-discount --sign-in で開くタブでできます。ログインしてから、もう一度 "
           "zelkora-discount を実行してください";
}

int signIn(const config::Settings& settings) {
    // Not beside a run: a run that started its browser ends it, and the new tab with it.
    auto locked = lockEndpoint(settings);
    if (!locked.lock) return locked.status;

    std::optional<BrowserProcess> started;
    if (!isChromeRunning(settings)) started.emplace(launchChrome(settings));
    auto stopped = [&] {
        if (!stopRequested()) return false;
        if (started) started->stop();  // as a run that was stopped does
        return true;
    };
    if (stopped()) return 0;

    session::Options options;
    options.endpoint = "http://localhost:" + std::to_string(settings.debugPort);
    auto tab = session::openTab(options, settings.topPageURL());
    if (stopped()) return 0;
    if (!tab) {
        runlog::print("ログイン用のタブを開けません: " + tab.error().message());
        return 1;
    }
    endRun(0);  // from here on a signal changes nothing: the tab is open
    runlog::print("ブラウザのタブで " + settings.topPageURL() +
                  " を開きました。そこでログインしてから zelkora-discount を実行してください");
    // Left running for the seller; the next run finds it on the port and starts none.
    if (started)
        runlog::print("ブラウザは開いたままです（プロファイル " + settings.chromeProfile +
                      "）。閉じてもログインはプロファイルに残ります");
    return 0;
}

}  // namespace zelkora::app
