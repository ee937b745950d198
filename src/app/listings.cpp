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

std::pair<std::vector<std::string>, bool> NavigateToZelkoraMyPageListings(
    Session& ctx, const config::Settings& settings) {
    std::string currentURL, pageTitle;
    std::vector<session::AttributeMap> hrefs;
    const std::string listings = settings.listingsURL();
    // A seller who is not signed in is sent to the sign-in host, by the server or by a script of
    // the listings page, and the list never shows there: the waits end as soon as the tab is on
    // that host.
    auto isSigninHost = [&settings](const session::PageState& page) {
        auto host = hostOf(page.url());
        return host && *host == settings.signinHost;
    };
    const session::StopWhen onSigninHost{isSigninHost, "the tab is on the sign-in host"};
    if (auto err = session::run(
            ctx, {
                     session::navigate(listings),
                     session::readLocation(currentURL),
                     session::readTitle(pageTitle),
                     session::waitVisible(kItemListSelector, onSigninHost),
                     session::readAllAttributes(kItemLinkSelector, hrefs, onSigninHost),
                 })) {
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
