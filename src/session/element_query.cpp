// The element query of the element steps: find nodes of the tab's current document with a CSS
// selector and wait until they are ready (known to the page state) or visible. The actions that
// the steps then run on the nodes are in element_steps.cpp.
#include "session/element_query.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "session/connection.hpp"
#include "session/page_state.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"

namespace zelkora::session {
namespace {

namespace json = boost::json;

// The pause after an unsuccessful attempt.
constexpr std::chrono::nanoseconds retryInterval{5'000'000};

// Attempts that the browser keeps answering with an error back off: the first ones in a row are
// repeated at the usual pace (such errors mostly pass within a few milliseconds, as when a query
// meets the old document just after a navigation), the later ones after twice the pause before,
// up to a longest pause. A wait of 30 s thus sends some hundred commands, not 6,000.
constexpr int errorsAtFullPace = 10;
constexpr std::chrono::nanoseconds longestErrorPause{250'000'000};

// The pause after an unsuccessful attempt that was the `errors`th in a row to meet an error of
// the browser (0: it met none).
std::chrono::nanoseconds retryPause(int errors) {
    if (errors <= errorsAtFullPace) return retryInterval;
    const int doublings = std::min(errors - errorsAtFullPace, 16);
    return std::min(retryInterval * (std::int64_t{1} << doublings), longestErrorPause);
}

// The browser's answer to a selector it cannot parse; it ends the wait at once.
constexpr std::string_view invalidSelectorMessage = "DOM Error while querying";

// ---- Page script, run with the node as `this` ----

constexpr std::string_view visibleScript =
    "function() {"
    " return Boolean(this.offsetWidth || this.offsetHeight || this.getClientRects().length); }";

std::optional<std::int64_t> toInt(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
    return std::nullopt;
}

// ---- Element query ----

struct Attempt {
    enum Outcome {
        Found,          // the step's nodes are in `nodes`
        Retry,          // try again after the pause
        RetryOnChange,  // try again after the pause, or as soon as the page state changes
        Failed,         // the step fails with `error`
    } outcome = Retry;
    Nodes nodes;
    std::optional<Error> error;
    std::uint64_t seen = 0;     // page-state version the RetryOnChange wait compares against
    bool browserError = false;  // a command of the attempt failed: the retries may back off
};

Attempt browserError() {
    Attempt a;
    a.browserError = true;
    return a;
}

Attempt fail(Error e) {
    return Attempt{Attempt::Failed, {}, std::move(e), 0};
}

// One attempt of the element query, from the page state's view to the readiness rule.
Attempt attempt(Session& session, const std::string& selector, Match match, Readiness readiness,
                Clock::time_point deadline) {
    const PageState& state = session.pageState();

    // The page state first takes in what the tab has reported so far, so that a document it is
    // about to drop is not queried: the browser reports a new document twice, and the second
    // report may wait behind the fetch of the first.
    if (auto err = session.catchUp(deadline)) return fail(*err);
    std::uint64_t seen = state.version();
    PageState::Frame frame = state.current();
    if (frame.frameId.empty() || !frame.contextId || !frame.documentNodeId) {
        return Attempt{Attempt::RetryOnChange, {}, std::nullopt, seen};
    }

    std::vector<std::int64_t> ids;
    json::object params{{"nodeId", *frame.documentNodeId}, {"selector", selector}};
    auto reply = session.execute(
        match == Match::First ? "DOM.querySelector" : "DOM.querySelectorAll", std::move(params));
    if (!reply) {
        const Error& e = reply.error();
        if (e.isCanceled() || e.protocolMessage() == invalidSelectorMessage) return fail(e);
        return browserError();
    }
    if (match == Match::First) {
        if (auto id = toInt(reply->if_contains("nodeId")); id && *id != 0) ids.push_back(*id);
    } else if (const auto* list = reply->if_contains("nodeIds"); list && list->is_array()) {
        for (const auto& v : list->get_array()) {
            if (auto id = toInt(&v); id && *id != 0) ids.push_back(*id);
        }
    }
    if (ids.empty()) return {};

    // Ready rule. The browser reports the path to every node that a query returns (and every
    // change to them) before it replies, but events that came behind a new document wait for its
    // fetch: the records are looked up once the page state has caught up. A record still missing
    // then is not known yet: the attempt waits for a change.
    if (auto err = session.catchUp(deadline)) return fail(*err);
    seen = state.version();
    Nodes nodes;
    nodes.reserve(ids.size());
    for (std::int64_t id : ids) {
        FoundNode node;
        node.nodeId = id;
        bool known = state.withNode(id, [&](const NodeRecord& r) {
            node.nodeName = r.nodeName;
            node.attributes = r.attributes;
        });
        if (!known) return Attempt{Attempt::RetryOnChange, {}, std::nullopt, seen};
        nodes.push_back(std::move(node));
    }

    if (readiness == Readiness::Visible) {
        for (const FoundNode& node : nodes) {
            auto box = session.execute("DOM.getBoxModel", nodeParams(node.nodeId));
            if (!box) {
                if (box.error().isCanceled()) return fail(box.error());
                return browserError();
            }
            bool visible = false;
            if (auto err = callScript(session, node.nodeId, visibleScript, {}, visible)) {
                if (err->isCanceled()) return fail(*err);
                return browserError();
            }
            if (!visible) return {};
        }
    }
    return Attempt{Attempt::Found, std::move(nodes), std::nullopt, 0};
}

// Runs the element query until it finds the step's nodes, then the action once on them. The wait
// is bounded by the session's element timeout, and ends early once `stop` holds.
MaybeError runElementStep(Session& session, const std::string& selector, Match match,
                          Readiness readiness, const StopWhen& stop, const Action& action) {
    const auto bound = session.options().elementTimeout;
    const auto deadline = Clock::now() + bound;
    auto& stats = session.elementStats();
    int errors = 0;  // attempts in a row that met an error of the browser
    for (;;) {
        if (session.ended()) return Error::canceled();
        if (stop.holds && stop.holds(session.pageState())) {
            return Error("stopped waiting for " + text::quote(selector) + ": " + stop.reason,
                         ErrorKind::WaitStopped);
        }
        ++stats.attempts;
        Attempt a = attempt(session, selector, match, readiness, deadline);
        switch (a.outcome) {
            case Attempt::Found:
                return action(session, a.nodes);
            case Attempt::Failed:
                return std::move(a.error);
            case Attempt::Retry:
            case Attempt::RetryOnChange:
                break;
        }
        ++stats.retries;
        errors = a.browserError ? errors + 1 : 0;
        if (session.ended()) return Error::canceled();
        const auto now = Clock::now();
        if (now >= deadline) {
            return Error("waiting for " + text::quote(selector) + " timed out after " +
                             text::duration(bound),
                         ErrorKind::WaitTimeout);
        }
        const auto wake = std::min<Clock::time_point>(
            now + std::chrono::duration_cast<Clock::duration>(retryPause(errors)), deadline);
        MaybeError waited = a.outcome == Attempt::RetryOnChange
                                ? session.waitPageChange(a.seen, wake)
                                : session.sleepUntil(wake);
        if (waited) return waited;
    }
}

}  // namespace

// ---- Page-script call ----

json::object nodeParams(std::int64_t nodeId) {
    return json::object{{"nodeId", nodeId}};
}

template <class T>
MaybeError callScript(Session& session, std::int64_t nodeId, std::string_view script,
                      const std::vector<std::string>& args, T& holder) {
    auto resolved = session.execute("DOM.resolveNode", nodeParams(nodeId));
    if (!resolved) return resolved.error();
    const json::value* object = resolved->if_contains("object");
    const json::value* objectId = object != nullptr && object->is_object()
                                      ? object->as_object().if_contains("objectId")
                                      : nullptr;
    if (objectId == nullptr || !objectId->is_string()) {
        return Error("could not resolve node " + std::to_string(nodeId));
    }
    const json::string id = objectId->get_string();

    json::object params{{"functionDeclaration", script}, {"objectId", id}};
    if (!args.empty()) {
        json::array arguments;
        for (const auto& a : args) arguments.push_back(json::object{{"value", a}});
        params["arguments"] = std::move(arguments);
    }
    params["silent"] = true;
    params["returnByValue"] = true;
    auto called = session.execute("Runtime.callFunctionOn", std::move(params));
    if (!called) return called.error();
    if (const auto* details = called->if_contains("exceptionDetails");
        details != nullptr && details->is_object()) {
        return exceptionError(details->as_object());
    }
    static const json::object noResult;
    const json::value* result = called->if_contains("result");
    T value{};
    if (auto err = decodeValue(
            result != nullptr && result->is_object() ? result->as_object() : noResult, value)) {
        return err;
    }
    holder = std::move(value);

    // Its outcome is ignored, so its reply is not waited for: the browser handles the tab's
    // commands in order, and whatever comes next is queued behind the release.
    (void)session.post("Runtime.releaseObject", json::object{{"objectId", id}});
    return std::nullopt;
}

template MaybeError callScript(Session&, std::int64_t, std::string_view,
                               const std::vector<std::string>&, std::string&);
template MaybeError callScript(Session&, std::int64_t, std::string_view,
                               const std::vector<std::string>&, bool&);

Step elementStep(std::string selector, Match match, Readiness readiness, Action action,
                 StopWhen stop) {
    return [selector = std::move(selector), match, readiness, action = std::move(action),
            stop = std::move(stop)](Session& session) -> MaybeError {
        return runElementStep(session, selector, match, readiness, stop, action);
    };
}

}  // namespace zelkora::session
