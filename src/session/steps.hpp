// Steps: single operations on the session, run in order as one step list.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "session/session.hpp"

namespace zelkora::session {

using Step = std::function<MaybeError(Session&)>;

// Opens the session if needed, then runs the steps in order and stops at the first failure,
// whose error is given back unchanged.
MaybeError run(Session& session, const std::vector<Step>& steps);

// ---- Value decoding of an evaluation result (a Runtime.RemoteObject returned by value) ----
MaybeError decodeValue(const boost::json::object& remoteObject, std::int64_t& holder);
MaybeError decodeValue(const boost::json::object& remoteObject, bool& holder);
MaybeError decodeValue(const boost::json::object& remoteObject, std::string& holder);

// The error of an exceptionDetails object: exception "text" (line:column): description
Error exceptionError(const boost::json::object& exceptionDetails);

// ---- Page steps ----
Step navigate(std::string url);
Step evaluate(std::string expression, std::int64_t& holder);
Step evaluate(std::string expression, bool& holder);
Step evaluate(std::string expression, std::string& holder);
Step consoleEvaluate(std::string expression, std::int64_t& holder);
Step consoleEvaluate(std::string expression, bool& holder);
Step consoleEvaluate(std::string expression, std::string& holder);
Step readLocation(std::string& holder);
Step readTitle(std::string& holder);
Step pause(std::chrono::milliseconds duration);

// ---- Element steps ----
using AttributeMap = std::map<std::string, std::string>;

// A condition that ends an element step's wait early. It is looked at before every attempt of the
// element query; once it holds, the step fails at once with a WaitStopped error that reads
// "stopped waiting for "<selector>": <reason>". An empty condition never holds.
struct StopWhen {
    std::function<bool(const PageState&)> holds;
    std::string reason;
};

Step waitVisible(std::string selector, StopWhen stop = {});
// Sends nothing: once the page state has taken in what the tab reported before it (the address
// and the HTTP answer that a navigation ended on, above all), gives `check`'s error.
Step checkPage(std::function<MaybeError(const PageState&)> check);
// A checkPage that fails with a WaitStopped error reading "stopped: <reason>" when `stop` holds.
Step stopIf(StopWhen stop);

// A list that a page may fill late, in parts, or as it is scrolled: the first element matching
// `list`, whose links match `link`.
struct ListWait {
    std::string list;
    std::string link;
    // The list is taken as settled once nothing inside it has changed for this long, and no
    // request that the page started as it last changed is still open.
    std::chrono::milliseconds settle{1000};
    // Once settled with a link: this many times at most, the list's last child element is brought
    // into view (DOM.scrollIntoViewIfNeeded) and, when the list grows, it settles again. 0: never.
    std::size_t growRounds = 0;
};
// How a wait for a list ended.
struct ListSettled {
    bool links = false;  // the list held a link once it had settled
    bool quiet = false;  // without a link: the whole page had settled, too (else the bound ran out)
    std::size_t grown = 0;  // times it grew after its last child was brought into view
};
// Waits for the list by what the page state follows of its subtree, whatever the rest of the page
// does; it asks the browser only for the list's node, once whether a link is there each time the
// list has settled, and for the scrolls. A list with a link is taken once it has settled (at the
// latest once the session's element timeout is over, as it then stands); one without a link once
// the whole page has settled too (PageState::Activity::quietFor: its document loaded, none of its
// requests open, no event of the page, its nodes or its requests for `settle`), or once the element
// timeout is over.
// Fails with a WaitTimeout error when the list itself is not found within the element timeout, and
// with a WaitStopped error reading "stopped: <reason>" as soon as `stop` holds.
Step waitList(ListWait how, ListSettled& holder, StopWhen stop = {});
Step readAttribute(std::string selector, std::string name, std::string& holder);
Step readText(std::string selector, std::string& holder);
Step readAllAttributes(std::string selector, std::vector<AttributeMap>& holder, StopWhen stop = {});
Step readValue(std::string selector, std::string& holder, StopWhen stop = {});
Step focus(std::string selector);
Step setValue(std::string selector, std::string value);
Step typeText(std::string selector, std::string text);
// Focuses the element and selects its whole text with the keyboard (Ctrl+A), so that what is typed
// next replaces it, as when a person types over a field.
Step selectAll(std::string selector);
Step blur(std::string selector);
// `pressing`, when given, is called once just before the first mouse event goes out: from then
// on the click may have landed, even if the step ends with an error.
Step click(std::string selector, std::function<void()> pressing = {});

}  // namespace zelkora::session
