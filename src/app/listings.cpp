// The listing collection: the seller's item IDs from the links of the listings page.
#include "app/market.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

std::optional<std::string_view> itemIDFromHref(std::string_view href) {
    constexpr std::string_view kItemPrefix = "/item/";
    if (!href.starts_with(kItemPrefix)) return std::nullopt;
    return href.substr(kItemPrefix.size());
}

std::vector<std::string> itemIDsFromLinks(const std::vector<session::AttributeMap>& links) {
    std::vector<std::string> itemIDs;
    for (const auto& attrs : links) {
        auto it = attrs.find("href");
        if (it == attrs.end()) continue;
        if (auto id = itemIDFromHref(it->second)) itemIDs.emplace_back(*id);
    }
    return itemIDs;
}

namespace {

// How long the item list may show without a link before the page is looked at more closely, and
// how long the page must then stay unchanged, fully loaded, for an empty list to be believed.
constexpr auto kFirstLinkGrace = std::chrono::milliseconds(500);
constexpr auto kQuietPage = std::chrono::milliseconds(1000);
constexpr auto kQuietPoll = std::chrono::milliseconds(200);

// "links" once the list holds a link; otherwise the page's load state and size, which change while
// a script is still filling the page in.
constexpr const char* kListShape =
    "document.querySelector('ul[data-testid=\"listed-item-list\"] li a') ? 'links' : "
    "document.readyState + '|' + document.getElementsByTagName('*').length + '|' + "
    "document.documentElement.innerHTML.length";

enum class ListState { HasLinks, Empty, Undecided };

// After the list has shown without a link for a moment: waits while the page is still loading or
// changing, up to `deadline`. The list is empty once the loaded page has stayed the same for
// kQuietPage.
Result<ListState> settleList(Session& ctx, const config::Settings& settings,
                             session::Clock::time_point deadline) {
    const session::Step pause = session::pause(kQuietPoll);
    std::string last;
    auto since = session::Clock::now();
    while (session::Clock::now() < deadline) {
        std::string shape;
        if (auto err = session::run(ctx, {session::stopIf(onSigninHost(settings)),
                                          session::evaluate(kListShape, shape)}))
            return *err;
        if (shape == "links") return ListState::HasLinks;
        const auto now = session::Clock::now();
        if (shape != last) {
            last = shape;
            since = now;
        } else if (shape.starts_with("complete|") && now - since >= kQuietPage) {
            return ListState::Empty;
        }
        if (auto err = session::run(ctx, {pause})) return *err;
    }
    return ListState::Undecided;
}

}  // namespace

std::pair<std::vector<std::string>, bool> NavigateToZelkoraMyPageListings(
    Session& ctx, const config::Settings& settings) {
    std::string currentURL, pageTitle;
    std::vector<session::AttributeMap> hrefs;
    const std::string listings = settings.listingsURL();
    // A seller who is not signed in is sent to the sign-in host, by the server or by a script of
    // the listings page, and the list never shows there: the waits end as soon as the tab is on
    // that host.
    const session::StopWhen onSignin = onSigninHost(settings);
    // A list that shows without a link for a moment may be an empty shop's: the wait for the
    // first link gives way to a closer look at the page.
    struct Grace {
        std::optional<session::Clock::time_point> start;
        bool over = false;
    };
    auto grace = std::make_shared<Grace>();
    const session::StopWhen onSigninOrEmpty{[onSignin, grace](const session::PageState& page) {
                                                if (onSignin.holds(page)) return true;
                                                const auto now = session::Clock::now();
                                                if (!grace->start) grace->start = now;
                                                grace->over =
                                                    now - *grace->start >= kFirstLinkGrace;
                                                return grace->over;
                                            },
                                            "the list has shown no link yet"};
    auto err =
        session::run(ctx, {
                              session::navigate(listings),
                              session::readLocation(currentURL),
                              session::readTitle(pageTitle),
                              session::waitVisible(kItemListSelector, onSignin),
                              session::readAllAttributes(kItemLinkSelector, hrefs, onSigninOrEmpty),
                          });
    if (err && err->isWaitStopped() && grace->over) {
        auto state =
            settleList(ctx, settings, session::Clock::now() + ctx.options().elementTimeout);
        if (!state) {
            err = state.error();
        } else if (*state == ListState::Empty) {
            err.reset();
        } else if (*state == ListState::HasLinks) {
            err =
                session::run(ctx, {session::readAllAttributes(kItemLinkSelector, hrefs, onSignin)});
        } else {
            return {{}, false};  // the bound ran out, as the wait for a first link would have
        }
    }
    if (err) {
        // A list that never shows is not fatal: the sign-in check that follows tells the seller
        // what to do.
        if (err->isWaitTimeout() || err->isWaitStopped()) return {{}, false};
        if (runCut(ctx)) return {{}, false};  // the run stops and takes its end actions
        runlog::fatal("Failed to run the step list: " + err->message());
    }
    if (currentURL != listings) return {{}, false};
    runlog::print("Page title: " + pageTitle);
    return {itemIDsFromLinks(hrefs), true};
}

}  // namespace zelkora::app
