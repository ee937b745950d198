// One visit of the listings page, as the listing collection makes it, against the demo market and
// headless Chromium: its time with the look at the end of the list (the last entry brought into
// view), without it, and with the links read as soon as they show (no wait for the list to
// settle), on a list that does not grow, on a quiet shop and on a busy one.
//
//   bench_listings [VISITS]    (default 10 per kind)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/market.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"

namespace {

namespace steps = zelkora::session;
using zelkora::session::Clock;
using zelkora::session::Session;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_listings: %s\n", what.c_str());
    std::exit(1);
}

// Median and spread of `visits` visits, in ms.
struct Figures {
    double medianMs = 0;
    double minMs = 0;
    double maxMs = 0;
};

// With `how` empty, the links are read as soon as they are there, without any wait for the list
// to settle (as the tool read a list that showed its links at once before the list decided).
Figures visit(Session& s, const std::string& url, const steps::ListWait* how, int visits) {
    std::vector<double> ms;
    for (int i = 0; i < visits; ++i) {
        steps::ListSettled settled;
        std::vector<steps::AttributeMap> links;
        std::vector<steps::Step> list{steps::navigate(url),
                                      steps::waitVisible(zelkora::app::kItemListSelector)};
        if (how) list.push_back(steps::waitList(*how, settled));
        list.push_back(steps::readAllAttributes(zelkora::app::kItemLinkSelector, links));
        const auto start = Clock::now();
        if (auto err = steps::run(s, list)) die("visit: " + err->message());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (links.empty() || settled.grown != 0) die("the list should show and not grow");
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int visits = argc > 1 ? std::atoi(argv[1]) : 10;
    if (visits <= 0) die("bad visit count");
    auto chrome = zelkora::testing::Chromium::launch();
    if (!chrome) die("could not start Chromium: " + chrome.error().message());

    std::printf("%-28s %-12s %10s %10s %10s\n", "shop", "end of list", "median ms", "min ms",
                "max ms");
    const struct {
        const char* name;
        std::vector<std::string> args;
    } shops[] = {
        {"quiet, 20 items", {"--generate", "20"}},
        {"ping 300 ms, 20 items", {"--generate", "20", "--ping", "300"}},
        {"clock 250 ms + long poll", {"--generate", "20", "--clock", "250", "--long-poll"}},
    };
    for (const auto& shop : shops) {
        zelkora::testing::DemoOptions options;
        options.extraArgs = shop.args;
        auto demo = zelkora::testing::DemoMarket::launch(options);
        if (!demo) die("could not start the demo market: " + demo.error().message());
        steps::Options o;
        o.endpoint = "http://localhost:" + std::to_string(chrome->port());
        auto session = Session::make("", o);
        const std::string url = demo->origin() + "/mypage/listings";
        steps::ListWait with = zelkora::app::itemListWait();
        steps::ListWait without = with;
        without.growRounds = 0;
        visit(*session, url, &with, 1);  // the first visit warms the browser up
        const std::pair<const char*, const steps::ListWait*> kinds[] = {
            {"looked at", &with}, {"not looked at", &without}, {"no settle", nullptr}};
        for (const auto& [label, how] : kinds) {
            const Figures f = visit(*session, url, how, visits);
            std::printf("%-28s %-12s %10.1f %10.1f %10.1f\n", shop.name, label, f.medianMs, f.minMs,
                        f.maxMs);
        }
        session->release();
    }
    return 0;
}
