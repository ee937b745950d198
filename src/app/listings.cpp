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

session::ListWait itemListWait() {
    session::ListWait how;
    how.list = kItemListSelector;
    how.link = kItemLinkSelector;
    how.settle = std::chrono::milliseconds(1000);
    // Shops with many items show the first part and fetch the next one once the end of the list
    // comes into view: its last entry is brought into view while the list grows (a shop of 2000
    // items in parts of 20 is 100 rounds).
    how.growRounds = 250;
    return how;
}

MaybeError readItemLinks(Session& ctx, const config::Settings& settings,
                         std::vector<session::AttributeMap>& hrefs) {
    // A seller who is not signed in is sent to the sign-in host, by the server or by a script of
    // the listings page, and the list never shows there: the waits end as soon as the tab is on
    // that host.
    const session::StopWhen onSignin = onSigninHost(settings);
    // Many shops draw the page first and fetch the list afterwards, maybe in parts, while the
    // rest of the page never rests: the list itself decides when it is read.
    session::ListSettled list;
    if (auto err = session::run(ctx, {session::waitList(itemListWait(), list, onSignin)}))
        return err;
    if (!list.links) return std::nullopt;  // an empty shop's list
    return session::run(ctx, {session::readAllAttributes(kItemLinkSelector, hrefs, onSignin)});
}

std::string noItemsLine(bool onListings, const config::Settings& settings) {
    if (onListings) return "出品中の商品一覧に商品が見つかりませんでした。価格は変更しません";
    return "出品中の商品一覧（" + settings.listingsURL() +
           "）を読み取れなかったため、商品が見つかりませんでした。価格は変更しません";
}

std::pair<std::vector<std::string>, bool> NavigateToZelkoraMyPageListings(
    Session& ctx, const config::Settings& settings, bool* listShown) {
    if (listShown) *listShown = false;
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
    if (!err) {
        if (listShown) *listShown = true;
        err = readItemLinks(ctx, settings, hrefs);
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
