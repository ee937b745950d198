// The marketplace work: each job builds step lists on the session and never speaks protocol.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

using session::Session;

// The session with its two releases, as the run holds them.
struct Context {
    std::shared_ptr<Session> ctx;
    std::function<void()> cancel1;  // the connection release
    std::function<void()> cancel2;  // the session release
};

// Makes the session for tab `id` (empty: a new window). Contacts nobody.
Context getContext(const config::Settings& settings, std::string id, session::Options options = {});

// ---- Top page visit ----
// Loads the top page and logs its title; a failed step list is a fatal run log line.
void loginChrome(Session& ctx, const config::Settings& settings);

// ---- Listing collection ----
// The seller's item IDs from the listings page, and whether the tab was on that page after the
// load. A failed step list is fatal; an item list that never shows, or a tab that is sent to the
// sign-in host while it waits for the list, gives an empty list and false. With `listShown`, it is
// told there whether the item list showed at all.
std::pair<std::vector<std::string>, bool> NavigateToZelkoraMyPageListings(
    Session& ctx, const config::Settings& settings, bool* listShown = nullptr);

// The run log line of a listing collection that found no item: the list was read and held none
// (`onListings`), or the tab did not show the listings page's list.
std::string noItemsLine(bool onListings, const config::Settings& settings);

// On the listings page, once its item list shows: waits until the list itself has settled
// (nothing inside it changed for about a second, and no request that the page started as it last
// changed still open), whatever the rest of the page does, then reads its links into `hrefs`. A
// list without a link is an empty shop's once the whole page has settled (loaded, no request
// open, nothing changing for a moment), or once it has stayed without one for the element wait's
// bound: none, with `hrefs` empty. An error that tests isWaitStopped() means that the tab was
// sent to the sign-in host; isWaitTimeout(), that the list itself went and did not come back.
MaybeError readItemLinks(Session& ctx, const config::Settings& settings,
                         std::vector<session::AttributeMap>& hrefs);

// How the listings page's item list is waited for (readItemLinks).
session::ListWait itemListWait();

// The item list of the listings page.
inline constexpr const char* kItemListSelector = "ul[data-testid=\"listed-item-list\"]";
// Its links: every a element inside any li element of the list, at any depth.
inline constexpr const char* kItemLinkSelector = "ul[data-testid=\"listed-item-list\"] li a";

// The item ID of a link's "href": the rest after a leading "/item/", verbatim; none otherwise.
std::optional<std::string_view> itemIDFromHref(std::string_view href);

// The item IDs of the links' "href" values that begin with "/item/", in order.
std::vector<std::string> itemIDsFromLinks(
    const std::vector<std::map<std::string, std::string>>& links);

// ---- Sign-in check ----
// Whether the tab shows a page of the sign-in host.
std::pair<bool, MaybeError> IsLoginDomain(Session& ctx, const config::Settings& settings);

// Holds once the tab is on the sign-in host, by the address the session follows (nothing is
// sent): the marketplace has sent a seller who is not signed in there.
session::StopWhen onSigninHost(const config::Settings& settings);

// The host name of an address: no port, no IPv6 brackets, escapes decoded; empty when there is
// none. Refused, as `parse "<address>": <reason>`, are only a control character, a "%" that is
// not followed by two hexadecimal digits in the host, path or fragment, a port that is not made
// of digits and an IPv6 literal without its "]"; everything else that browsers leave in an
// address (a "|" or "[]" in the query, a second "#"...) is taken as it is.
Result<std::string> hostOf(std::string_view address);

// Item ID → price in yen: the prices that the discount pass announced, or that a price log pass
// read from the listings page (the last entry of an item wins).
using PriceMap = std::map<std::string, std::int64_t>;

// ---- Price log pass ----
// With `read`, the prices of the price lines it wrote are put there. An error that tests
// isWaitStopped() means that the listings page sent the tab to the sign-in host; isFileSystem(),
// that the file could not be made (its folder, or the file itself) or a line could not be written
// to it: it is not the whole price log. Without `listShown` (the item list never showed to the
// listing collection) the pass makes its file and returns the load failure at once, rather than
// waiting out the bound for the list again.
MaybeError logPrice(Session& ctx, const config::Settings& settings,
                    const std::vector<std::string>& ids, PriceMap* read = nullptr,
                    bool listShown = true);

// A price text as the listings page renders it, cleaned for parsing: "," "円" and "¥\n" removed,
// Unicode white space trimmed.
std::string cleanPriceText(std::string_view priceText);

// Creates a new price log file named after `stamp` (fourteen digits) in `dir`, never reusing an
// existing file: a name already taken gets "-2", "-3"... before ".log".
Result<std::pair<std::string, std::FILE*>> createPriceLogFile(const std::string& dir,
                                                              const std::string& stamp);

// ---- Discount pass ----
// How one item's turn on its edit page ended: the one value the pass's loop looks at.
enum class Turn {
    Unopened,    // left alone without opening its edit page (a skip rule, not in the price log)
    Refused,     // its edit page was not opened: its ID would lead elsewhere
    Done,        // its page was worked and its price left as it was (below the floor, the same
                 // as the price log's, or saved again at the same price)
    Private,     // its page was worked: a private item, skipped
    Unreadable,  // its page was worked: its price is not a number (a fault of the data, not of
                 // the page)
    Changed,     // its price was changed, or in a preview would be
    PageFailed,  // its edit page could not be worked: it did not load, a wait for its elements
                 // ran out, the price could not be typed or the save button not pressed
    SignedOut,   // the tab landed on the sign-in host: the seller is signed out
    Stopped,     // a stop cut the turn short: the item is not done
};

// The page failures in a row of a discount pass, against the limit of
// ZELKORA_MAX_FAILURES_IN_A_ROW (0: no limit). Any other turn on an edit page resets the count; a
// turn that opened no edit page says nothing of the shop and leaves it as it is.
class FailureStreak {
  public:
    explicit FailureStreak(int limit) : limit_(limit) {}
    // Takes one item's turn; true when the pass stops before its next item.
    bool add(Turn turn) {
        if (turn == Turn::Unopened || turn == Turn::Refused) return false;
        count_ = turn == Turn::PageFailed ? count_ + 1 : 0;
        return limit_ > 0 && count_ >= limit_;
    }
    int count() const { return count_; }

  private:
    int limit_;
    int count_ = 0;
};

// How a discount pass ended. An item listed twice is counted at each of its turns.
struct DiscountOutcome {
    std::size_t changes = 0;  // items whose price changed, or in a preview would
    std::size_t kept = 0;     // items whose page was worked and whose price stayed as it was
    std::size_t skipped = 0;  // items left alone: a skip rule, a private item, none in the file
    std::size_t failed = 0;   // items that could not be worked: their page, their price or ID
    std::size_t untouched = 0;  // items not reached: the pass stopped before them
    bool signedOut = false;     // an edit page sent the tab to the sign-in host; the pass stopped
    bool gaveUp = false;        // too many page failures in a row; the pass stopped and said so
};

// The last line of a real discount pass (or restore pass, with `restore`): how many items were
// changed (of which `unconfirmed` not shown at their new price on the listings page), left as
// they were, skipped and could not be worked, and those not reached.
std::string outcomeLine(const DiscountOutcome& outcome, bool restore, std::size_t unconfirmed = 0);

// With `announced`, every item that got the line announcing its new price is put there with that
// price.
DiscountOutcome discountPrices(Session& ctx, const config::Settings& settings,
                               const std::vector<std::string>& ids, PriceMap* announced = nullptr);

// The line of a pass that stopped after `streak` page failures in a row: the item and the step
// that failed last, with its error ("商品 g3 の価格の入力と保存: ..."), and the items left
// untouched. `pass` names the pass ("値引き", "価格の復元").
std::string gaveUpLine(int streak, const std::string& lastFailure, std::size_t left,
                       std::string_view pass = "値引き");

// ---- The steps on an edit page, shared by the discount and the restore passes ----
// Prints "Processing <edit page>", opens item `id`'s edit page and reads its price into `price`.
// Nothing when it was read; otherwise how the item's turn ended, with its line written: a page
// failure (its step and error in `failure`), a private item, a price that is not a number.
std::optional<Turn> readEditPrice(Session& ctx, const config::Settings& settings,
                                  const std::string& id, std::int64_t& price, std::string& failure);
// In a preview, for an item that an earlier turn of the pass previewed (it is listed twice): puts
// the price that turn would have set in `price`, as the run would find the item on its page, and
// gives the note that the preview's line then carries. Otherwise nothing changes and the note is
// empty.
std::string previewedAgain(const config::Settings& settings, const PriceMap& previewed,
                           const std::string& id, std::int64_t& price);
// On the edit page that readEditPrice() opened: types `newPrice` into the price field, reads it
// back, types it over once when the field does not hold it, and presses the save button only
// when it does; then prints the completion line. Turn::Changed when the save button was pressed
// and every step ran; a field that never held the price is left unsaved with its line and taken
// off `announced`.
Turn typeAndSave(Session& ctx, const std::string& id, std::int64_t newPrice,
                 const session::Step& pause, PriceMap* announced, std::string& failure);

// One item's turn of a pass over the edit pages, with the pass's pause step.
using ItemTurn =
    std::function<Turn(const std::string& id, const session::Step& pause, std::string& failure)>;
// Takes `ids` one after another with `turnOf`: the dialogs named with the item on hand, the
// progress counted, a stop, a lost browser or a signed-out seller ending the pass before the next
// item, and the pass stopped after ZELKORA_MAX_FAILURES_IN_A_ROW page failures in a row with
// gaveUpLine() for `pass`.
DiscountOutcome workItems(Session& ctx, const config::Settings& settings,
                          const std::vector<std::string>& ids, const ItemTurn& turnOf,
                          std::string_view pass);

// ---- Restore pass ----
// The prices to put back: those of a price log file, read strictly before the run starts.
struct RestorePlan {
    std::string file;  // the file as the seller named it
    PriceMap prices;   // item ID → its price in that file
};
// For each listed item that `plan` has at another price than its edit page shows, that price is
// typed and saved as the discount pass does (no floor: it may be raised); every other item is
// left untouched with its line, as is an item whose rule is skip. In a preview only the lines.
DiscountOutcome restorePrices(Session& ctx, const config::Settings& settings,
                              const std::vector<std::string>& ids, const RestorePlan& plan,
                              PriceMap* announced = nullptr);
// The last line of a restore: how many of the file's items the listing no longer shows, and up
// to 20 of them by ID.
std::string unlistedRestoreLine(const RestorePlan& plan, const std::vector<std::string>& ids);

// None when the edit page address made from `id` stays on that item's edit page: its path part
// (before any "?" or "#") holds no "." or ".." segment, in any spelling the browser accepts.
MaybeError checkItemID(std::string_view id);

// The price to set: `step` less, but not below `floor`. Only for prices at or above `floor`;
// lower prices are kept as they are.
std::int64_t discountedPrice(std::int64_t price, std::int64_t floor, std::int64_t step);

// ---- Each item's own rule (discount pass) ----
// Where a rule's floor or step came from, as the lines name it: "商品の行", "* の行", "既定値".
std::string ruleSourceText(config::RuleSource source);
// The rule as a preview shows it: "ルール: 下限 8000 円・値下げ 5%（商品の行）"; the floor's source
// is named apart when it differs from the step's.
std::string ruleText(const config::Rule& rule);
// The run log line naming the rules file's item IDs that `ids` (the listing) lacks; empty when
// there is no rules file or it names no such ID.
std::string unlistedRulesLine(const config::Settings& settings,
                              const std::vector<std::string>& ids);
// Writes that line to the run log, if there is one.
void reportUnlistedRules(const config::Settings& settings, const std::vector<std::string>& ids);

// ---- Page dialogs and the check of the new prices ----
// The run log line of a dialog that the session answered; `itemID` names the item being handled,
// when there is one.
std::string dialogLine(const session::Dialog& dialog, std::string_view itemID);

// The item that a pass is handling, for the lines of the dialogs that open meanwhile.
class ItemOnHand {
  public:
    void set(std::string id) {
        std::lock_guard lock(mutex_);
        id_ = std::move(id);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return id_;
    }

  private:
    mutable std::mutex mutex_;
    std::string id_;
};

// From now on every dialog of the session gets its run log line, naming the item on hand if any.
void logDialogs(Session& ctx, std::shared_ptr<const ItemOnHand> onHand = nullptr);

// One line for every announced item whose price the listings page does not show: a different
// price, or none read at all. Empty when every new price was taken.
std::vector<std::string> unconfirmedPriceLines(const PriceMap& announced, const PriceMap& read);

// ---- Standard output ----
// Writes one progress line to standard output at once.
void printLine(std::string_view line);

// The run sequence; returns the exit status of a run that was not stopped by a signal. With
// `restore`, the restore pass takes the discount pass's place.
int runTool(const config::Settings& settings, const RestorePlan* restore = nullptr);

}  // namespace zelkora::app
