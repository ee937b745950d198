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
// how long the page must then stay settled (loaded, no request open, nothing changing) for a list
// without a link to be taken for an empty shop's: many shops draw the page first and fetch the
// list afterwards.
constexpr auto kFirstLinkGrace = std::chrono::milliseconds(500);
constexpr auto kQuietPage = std::chrono::milliseconds(1000);
// After an answer that was none (the page went away while it was asked), the look goes on after
// this pause.
constexpr auto kLookAgain = std::chrono::milliseconds(200);

constexpr const char* kListHasLink =
    "document.querySelector('ul[data-testid=\"listed-item-list\"] li a') !== null";

enum class ListState { HasLinks, Empty };

// After the list has shown without a link for a moment: waits, asking the page nothing, until it
// has settled, then asks it once whether the list holds a link. A look that the page cuts short
// (it navigates while it is asked) goes on, within the element wait's bound from now. The error of
// a look that `stop` ends tests isWaitStopped(); of one that runs out, isWaitTimeout().
Result<ListState> lookAtList(Session& ctx, const session::StopWhen& stop) {
    const auto bound = ctx.options().elementTimeout;
    const auto deadline = session::Clock::now() + bound;
    const session::StopWhen stopOrLate{[stop, deadline](const session::PageState& page) {
                                           return stop.holds(page) ||
                                                  session::Clock::now() >= deadline;
                                       },
                                       stop.reason};
    for (;;) {
        if (auto err = session::run(ctx, {session::waitQuiet(kQuietPage, stopOrLate)})) {
            if (err->isWaitStopped() && !stop.holds(ctx.pageState()))
                return Error("the item list showed no link, and the page did not settle within " +
                                 std::to_string(bound.count()) + " ms",
                             ErrorKind::WaitTimeout);
            return *err;
        }
        bool hasLink = false;
        auto err = session::run(ctx, {session::evaluate(kListHasLink, hasLink)});
        if (!err) return hasLink ? ListState::HasLinks : ListState::Empty;
        if (err->isCanceled()) return *err;
        if (auto paused = session::run(ctx, {session::pause(kLookAgain)})) return *paused;
    }
}

}  // namespace

MaybeError readItemLinks(Session& ctx, const config::Settings& settings,
                         std::vector<session::AttributeMap>& hrefs) {
    // A seller who is not signed in is sent to the sign-in host, by the server or by a script of
    // the listings page, and the list never shows there: the waits end as soon as the tab is on
    // that host.
    const session::StopWhen onSignin = onSigninHost(settings);
    // A list that shows without a link for a moment may be an empty shop's, or one whose links
    // are still on their way: the wait for the first link gives way to a closer look.
    struct Grace {
        std::optional<session::Clock::time_point> start;
        bool over = false;
    };
    auto grace = std::make_shared<Grace>();
    const session::StopWhen onSigninOrGrace{[onSignin, grace](const session::PageState& page) {
                                                if (onSignin.holds(page)) return true;
                                                const auto now = session::Clock::now();
                                                if (!grace->start) grace->start = now;
                                                grace->over =
                                                    now - *grace->start >= kFirstLinkGrace;
                                                return grace->over;
                                            },
                                            "the list has shown no link yet"};
    auto err =
        session::run(ctx, {session::readAllAttributes(kItemLinkSelector, hrefs, onSigninOrGrace)});
    if (!err || !err->isWaitStopped() || !grace->over || onSignin.holds(ctx.pageState()))
        return err;
    auto state = lookAtList(ctx, onSignin);
    if (!state) return state.error();
    if (*state == ListState::Empty) return std::nullopt;
    return session::run(ctx, {session::readAllAttributes(kItemLinkSelector, hrefs, onSignin)});
}

std::string noItemsLine(bool onListings, const config::Settings& settings) {
    if (onListings) return "出品中の商品一覧に商品が見つかりませんでした。価格は変更しません";
    return "出品中の商品一覧（" + settings.listingsURL() +
           "）を読み取れなかったため、商品が見つかりませんでした。価格は変更しません";
}

std::pair<std::vector<std::string>, bool> NavigateToZelkoraMyPageListings(
    Session& ctx, const config::Settings& settings) {
    std::string currentURL, pageTitle;
    std::vector<session::AttributeMap> hrefs;
    const std::string listings = settings.listingsURL();
    auto err =
        session::run(ctx, {
                              session::navigate(listings),
                              session::readLocation(currentURL),
                              session::readTitle(pageTitle),
                              session::waitVisible(kItemListSelector, onSigninHost(settings)),
                          });
    if (!err) err = readItemLinks(ctx, settings, hrefs);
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
