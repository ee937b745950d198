// The top page visit: the first step list of a run, which also opens the session.
#include "app/market.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

void loginChrome(Session& ctx, const config::Settings& settings) {
    std::string pageTitle;
    if (auto err = session::run(ctx, {
                                         session::navigate(settings.topPageURL()),
                                         session::readTitle(pageTitle),
                                     })) {
        if (runCut(ctx)) return;  // the run stops and takes its end actions
        runlog::fatal("Failed to run the step list: " + err->message());
    }
    runlog::print("Page title: " + pageTitle);
}

}  // namespace zelkora::app
