// The wait for a list that a page fills late, in parts or as it is scrolled: the list decides by
// what the page state follows of its own subtree, not by the rest of the page, which on a real
// shop is never quiet (open requests, pings, clocks).
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "session/page_state.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"

namespace zelkora::session {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// How often the page state is looked at (and a stop noticed).
constexpr milliseconds kPoll{25};
// A request that the page started up to this long before the list last changed counts as started
// with the change (the next part asked for just before the last one was drawn).
constexpr milliseconds kRequestSlack{100};
// After a scroll: the list is taken as not growing once this long has passed, no request that
// the page started since the scroll is open and the last of them ended this long ago; a request
// that never ends is waited for this long at most.
constexpr milliseconds kGrowLook{300};
constexpr milliseconds kAfterRequest{100};
constexpr milliseconds kGrowLookLongest{5000};

// The browser's answer to a selector it cannot parse.
constexpr std::string_view kInvalidSelector = "DOM Error while querying";

std::int64_t nodeIdOf(const json::object& reply) {
    const json::value* v = reply.if_contains("nodeId");
    return v && v->is_int64() ? v->get_int64() : 0;
}

// The first match of `selector` in the current document, known to the page state: its node id,
// 0 when there is none, none when the browser could not tell (no document yet, or it went away
// while asked). An error only for a selector the browser refuses or the end of the session.
Result<std::optional<std::int64_t>> firstMatch(Session& session, const std::string& selector,
                                               Clock::time_point deadline) {
    using Found = std::optional<std::int64_t>;
    if (auto err = session.catchUp(deadline)) return *err;
    const PageState::Frame frame = session.pageState().current();
    if (frame.frameId.empty() || !frame.documentNodeId) return Found();
    auto reply =
        session.execute("DOM.querySelector",
                        json::object{{"nodeId", *frame.documentNodeId}, {"selector", selector}});
    if (!reply) {
        if (reply.error().isCanceled() || reply.error().protocolMessage() == kInvalidSelector)
            return reply.error();
        return Found();
    }
    const std::int64_t id = nodeIdOf(*reply);
    if (id == 0) return Found(0);
    if (auto err = session.catchUp(deadline)) return *err;
    if (!session.pageState().hasNode(id)) return Found();
    return Found(id);
}

// The list's last child element, by the page state's records; 0 when none is known.
std::int64_t lastChildElement(const PageState& page, std::int64_t list) {
    std::vector<std::int64_t> children;
    page.withNode(list, [&](const NodeRecord& r) { children = r.children; });
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        bool element = false;
        page.withNode(*it, [&](const NodeRecord& r) {
            element = !r.nodeName.empty() && r.nodeName.front() != '#';
        });
        if (element) return *it;
    }
    return 0;
}

class ListWaiter {
  public:
    ListWaiter(Session& session, const ListWait& how, const StopWhen& stop)
        : s_(session), page_(session.pageState()), how_(how), stop_(stop) {}

    MaybeError run(ListSettled& holder) {
        const auto bound = s_.options().elementTimeout;
        auto deadline = Clock::now() + bound;
        if (auto err = settle(deadline, holder)) return err;
        for (std::size_t round = 0; holder.links && round < how_.growRounds; ++round) {
            auto grew = growsAfterScroll();
            if (!grew) return grew.error();
            if (!*grew) break;
            ++holder.grown;
            // Each part that comes is given the wait's bound again: a long list is read whole,
            // part after part, while every round must grow it.
            deadline = Clock::now() + bound;
            if (auto err = settle(deadline, holder)) return err;
        }
        page_.watchSubtree(0);
        return std::nullopt;
    }

  private:
    MaybeError stopped() const {
        if (s_.ended()) return Error::canceled();
        if (stop_.holds && stop_.holds(page_))
            return Error("stopped: " + stop_.reason, ErrorKind::WaitStopped);
        return std::nullopt;
    }

    // Finds the list (again, after a new document or a list drawn anew) and watches it.
    MaybeError watch(Clock::time_point deadline) {
        for (;;) {
            if (auto err = stopped()) return err;
            auto id = firstMatch(s_, how_.list, deadline);
            if (!id) return id.error();
            if (*id && **id != 0) {
                list_ = **id;
                page_.watchSubtree(list_);
                looked_.reset();
                return std::nullopt;
            }
            if (Clock::now() >= deadline)
                return Error("waiting for " + text::quote(how_.list) + " timed out after " +
                                 text::duration(s_.options().elementTimeout),
                             ErrorKind::WaitTimeout);
            if (auto err = s_.sleepUntil(std::min(Clock::now() + kPoll, deadline))) return err;
        }
    }

    // Whether a link is in the list now: asked once per state of the list. None when the
    // browser could not tell (the page went away while asked): asked again.
    Result<std::optional<bool>> hasLink(std::uint64_t changes) {
        if (looked_ && looked_->first == changes) return std::optional<bool>(looked_->second);
        auto id = firstMatch(s_, how_.link, Clock::now() + s_.options().elementTimeout);
        if (!id) return id.error();
        if (!*id) return std::optional<bool>();
        const bool found = **id != 0;
        looked_ = {changes, found};
        return std::optional<bool>(found);
    }

    // Until the list has settled: with a link, unchanged for the settle time and no request
    // of its change open; without, the whole page settled too. At the deadline as it stands.
    MaybeError settle(Clock::time_point deadline, ListSettled& holder) {
        if (list_ == 0 || !page_.watchedSubtree().known)
            if (auto err = watch(deadline)) return err;
        for (;;) {
            if (auto err = stopped()) return err;
            const PageState::SubtreeChanges w = page_.watchedSubtree();
            if (!w.known) {
                if (auto err = watch(deadline)) return err;
                continue;
            }
            const auto now = Clock::now();
            const bool late = now >= deadline;
            const bool still = now - w.lastChange >= how_.settle;
            const bool fetching =
                w.changes > 0 && page_.requestsSince(w.lastChange - kRequestSlack).open > 0;
            if ((still && !fetching) || late) {
                auto link = hasLink(w.changes);
                if (!link) return link.error();
                if (*link && **link) {
                    holder.links = true;
                    return std::nullopt;
                }
                if (*link && page_.activity().quietFor(how_.settle, now)) {
                    holder.links = false;
                    holder.quiet = true;
                    return std::nullopt;
                }
                if (late) {
                    holder.links = false;
                    holder.quiet = false;
                    return std::nullopt;
                }
            }
            if (auto err = s_.sleepUntil(std::min(now + kPoll, deadline))) return err;
        }
    }

    // Brings the list's last child element into view and tells whether the list grows.
    Result<bool> growsAfterScroll() {
        const std::int64_t last = lastChildElement(page_, list_);
        if (last == 0) return false;
        const std::uint64_t before = page_.watchedSubtree().changes;
        const auto scrolled = Clock::now();
        auto reply = s_.execute("DOM.scrollIntoViewIfNeeded", json::object{{"nodeId", last}});
        if (!reply) {
            if (reply.error().isCanceled()) return reply.error();
            return false;  // no layout to scroll to: the list is read as it is
        }
        for (;;) {
            if (auto err = stopped()) return *err;
            const PageState::SubtreeChanges w = page_.watchedSubtree();
            if (!w.known || w.changes != before) return true;
            const auto now = Clock::now();
            const PageState::LaterRequests later = page_.requestsSince(scrolled);
            if (now - scrolled >= kGrowLook && later.open == 0 &&
                now - later.lastEnd >= kAfterRequest)
                return false;
            if (now - scrolled >= kGrowLookLongest) return false;
            if (auto err = s_.sleepUntil(now + kPoll)) return *err;
        }
    }

    Session& s_;
    const PageState& page_;
    const ListWait& how_;
    const StopWhen& stop_;
    std::int64_t list_ = 0;
    // The list's change count when it was last asked for a link, and the answer.
    std::optional<std::pair<std::uint64_t, bool>> looked_;
};

}  // namespace

Step waitList(ListWait how, ListSettled& holder, StopWhen stop) {
    return [how = std::move(how), &holder, stop = std::move(stop)](Session& session) -> MaybeError {
        holder = {};
        ListWaiter waiter(session, how, stop);
        auto err = waiter.run(holder);
        if (err) session.pageState().watchSubtree(0);
        return err;
    };
}

}  // namespace zelkora::session
