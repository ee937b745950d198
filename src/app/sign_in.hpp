// The first sign-in: a browser on the debugging port with the shop's top page in a tab of its own,
// left open for the seller.
#pragma once

#include <string>

#include "config/config.hpp"

namespace zelkora::app {

// The line that follows the run's sign-in request: where to sign in.
std::string signInHintLine();

// zelkora-discount --sign-in: takes the endpoint's lock as a run does, makes sure a browser
// answers on the debugging port (launchChrome when none does, with its fatal lines), opens the
// top page in a new tab and says to sign in there and then run the tool. The tab and the browser
// are left open. Gives the exit status: 0, 1 when the tab could not be opened, or the lock's.
int signIn(const config::Settings& settings);

}  // namespace zelkora::app
