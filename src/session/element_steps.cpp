// The element steps: find nodes of the tab's current document with a CSS selector, wait until they
// are ready (known to the page state) or visible, then act on them once.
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

// ---- Page scripts, run with the node as `this` ----

// A node has a layout box when it has a size or at least one client rectangle.
constexpr std::string_view textScript =
    "function() {"
    " if (this.offsetWidth || this.offsetHeight || this.getClientRects().length) {"
    " return this.innerText; }"
    " return \"\"; }";

constexpr std::string_view visibleScript =
    "function() {"
    " return Boolean(this.offsetWidth || this.offsetHeight || this.getClientRects().length); }";

constexpr std::string_view blurScript = "function() { this.blur(); return true; }";

constexpr std::string_view propertyReadScript = "function(name) { return this[name]; }";

constexpr std::string_view propertyWriteScript =
    "function(name, value) {"
    " this[name] = value;"
    " if (name === \"value\") {"
    " this.dispatchEvent(new Event(\"input\", {bubbles: true}));"
    " this.dispatchEvent(new Event(\"change\", {bubbles: true})); }"
    " return this[name]; }";

enum class Match { First, All };
enum class Readiness { Ready, Visible };

// What an action gets of a found node: its id and a copy of its record's name and attributes,
// taken while the attempt checked that the record exists.
struct FoundNode {
    std::int64_t nodeId = 0;
    std::string nodeName;
    std::vector<std::pair<std::string, std::string>> attributes;
};

using Nodes = std::vector<FoundNode>;
using Action = std::function<MaybeError(Session&, const Nodes&)>;

std::optional<std::int64_t> toInt(const json::value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
    return std::nullopt;
}

std::optional<double> toDouble(const json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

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

Step elementStep(std::string selector, Match match, Readiness readiness, Action action,
                 StopWhen stop = {}) {
    return [selector = std::move(selector), match, readiness, action = std::move(action),
            stop = std::move(stop)](Session& session) -> MaybeError {
        return runElementStep(session, selector, match, readiness, stop, action);
    };
}

// ---- Key events ----

// The character's text, its `code` and its virtual key code (0 when it has none).
constexpr int kCtrlModifier = 2;  // the Ctrl bit of a key event's modifiers

struct KeyInfo {
    std::string text;
    std::string code;
    int keyCode = 0;
};

KeyInfo keyInfo(std::string_view character) {
    KeyInfo info{std::string(character), {}, 0};
    if (character.size() != 1) return info;
    const char c = character[0];
    if (c >= '0' && c <= '9') {
        info.code = std::string("Digit") + c;
        info.keyCode = c;
    } else if (c >= 'a' && c <= 'z') {
        info.code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
        info.keyCode = c - 'a' + 'A';
    } else if (c >= 'A' && c <= 'Z') {
        info.code = std::string("Key") + c;
        info.keyCode = c;
    } else if (c == ' ') {
        info.code = "Space";
        info.keyCode = ' ';
    }
    return info;
}

// Splits UTF-8 text into its characters; a stray byte counts as one character.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t n = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
        n = std::min(n, s.size() - i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

json::object keyEvent(std::string_view type, const KeyInfo& key, bool withText) {
    json::object p{{"type", type}, {"modifiers", 0}, {"key", key.text}};
    if (!key.code.empty()) p["code"] = key.code;
    if (withText) {
        p["text"] = key.text;
        p["unmodifiedText"] = key.text;
    }
    if (key.keyCode != 0) {
        p["windowsVirtualKeyCode"] = key.keyCode;
        p["nativeVirtualKeyCode"] = key.keyCode;
    }
    return p;
}

bool isFileInput(const FoundNode& node) {
    if (node.nodeName != "INPUT") return false;
    const std::string* type = nullptr;
    for (const auto& [name, value] : node.attributes) {
        if (name == "type") type = &value;
    }
    return type != nullptr && *type == "file";
}

}  // namespace

// ---- The element steps ----

Step waitVisible(std::string selector, StopWhen stop) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [](Session&, const Nodes&) -> MaybeError { return std::nullopt; }, std::move(stop));
}

Step readAttribute(std::string selector, std::string name, std::string& holder) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Ready,
        [name = std::move(name), &holder](Session&, const Nodes& nodes) -> MaybeError {
            for (const auto& [n, value] : nodes.front().attributes) {
                if (n == name) {
                    holder = value;
                    break;
                }
            }
            return std::nullopt;
        });
}

Step readText(std::string selector, std::string& holder) {
    return elementStep(std::move(selector), Match::First, Readiness::Ready,
                       [&holder](Session& s, const Nodes& nodes) -> MaybeError {
                           return callScript(s, nodes.front().nodeId, textScript, {}, holder);
                       });
}

Step readAllAttributes(std::string selector, std::vector<AttributeMap>& holder, StopWhen stop) {
    return elementStep(
        std::move(selector), Match::All, Readiness::Ready,
        [&holder](Session&, const Nodes& nodes) -> MaybeError {
            holder.reserve(holder.size() + nodes.size());
            for (const FoundNode& node : nodes) {
                AttributeMap map;
                for (const auto& [name, value] : node.attributes) {
                    map.insert_or_assign(name, value);
                }
                holder.push_back(std::move(map));
            }
            return std::nullopt;
        },
        std::move(stop));
}

Step readValue(std::string selector, std::string& holder, StopWhen stop) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Ready,
        [&holder](Session& s, const Nodes& nodes) -> MaybeError {
            const std::string name = "value";
            if (auto err =
                    callScript(s, nodes.front().nodeId, propertyReadScript, {name}, holder)) {
                return Error::wrap("could not retrieve attribute " + text::quote(name), *err);
            }
            return std::nullopt;
        },
        std::move(stop));
}

Step focus(std::string selector) {
    return elementStep(std::move(selector), Match::First, Readiness::Ready,
                       [](Session& s, const Nodes& nodes) -> MaybeError {
                           auto r = s.execute("DOM.focus", nodeParams(nodes.front().nodeId));
                           if (!r) return r.error();
                           return std::nullopt;
                       });
}

Step setValue(std::string selector, std::string value) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Ready,
        [value = std::move(value)](Session& s, const Nodes& nodes) -> MaybeError {
            const std::int64_t nodeId = nodes.front().nodeId;
            std::string result;
            if (auto err = callScript(s, nodeId, propertyWriteScript, {std::string("value"), value},
                                      result)) {
                return err;
            }
            if (result != value) {
                return Error("could not set value on node " + std::to_string(nodeId));
            }
            return std::nullopt;
        });
}

Step typeText(std::string selector, std::string text) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [text = std::move(text)](Session& s, const Nodes& nodes) -> MaybeError {
            const FoundNode& node = nodes.front();
            if (isFileInput(node)) {
                auto r = s.execute("DOM.setFileInputFiles",
                                   json::object{{"files", json::array{json::value(text)}},
                                                {"nodeId", node.nodeId}});
                if (!r) return r.error();
                return std::nullopt;
            }
            if (auto r = s.execute("DOM.focus", nodeParams(node.nodeId)); !r) return r.error();
            for (std::string_view c : characters(text)) {
                const KeyInfo key = keyInfo(c);
                for (auto [type, withText] : {std::pair{"keyDown", false}, std::pair{"char", true},
                                              std::pair{"keyUp", false}}) {
                    auto r = s.execute("Input.dispatchKeyEvent", keyEvent(type, key, withText));
                    if (!r) return r.error();
                }
            }
            return std::nullopt;
        });
}

Step selectAll(std::string selector) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [](Session& s, const Nodes& nodes) -> MaybeError {
            if (auto r = s.execute("DOM.focus", nodeParams(nodes.front().nodeId)); !r)
                return r.error();
            // Ctrl+A, with the editing command named as well: the key binding differs between
            // platforms (Cmd+A on a Mac), the command does not.
            const KeyInfo a = keyInfo("a");
            for (const char* type : {"rawKeyDown", "keyUp"}) {
                json::object event = keyEvent(type, a, false);
                event["modifiers"] = kCtrlModifier;
                if (std::string_view(type) == "rawKeyDown")
                    event["commands"] = json::array{"selectAll"};
                if (auto r = s.execute("Input.dispatchKeyEvent", std::move(event)); !r)
                    return r.error();
            }
            return std::nullopt;
        });
}

Step blur(std::string selector) {
    return elementStep(std::move(selector), Match::First, Readiness::Ready,
                       [](Session& s, const Nodes& nodes) -> MaybeError {
                           bool done = false;
                           return callScript(s, nodes.front().nodeId, blurScript, {}, done);
                       });
}

Step click(std::string selector, std::function<void()> pressing) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [pressing = std::move(pressing)](Session& s, const Nodes& nodes) -> MaybeError {
            const std::int64_t nodeId = nodes.front().nodeId;
            if (auto r = s.execute("DOM.scrollIntoViewIfNeeded", nodeParams(nodeId)); !r) {
                return r.error();
            }
            auto quads = s.execute("DOM.getContentQuads", nodeParams(nodeId));
            if (!quads) return quads.error();

            const json::array* quad = nullptr;
            if (const auto* list = quads->if_contains("quads");
                list && list->is_array() && !list->get_array().empty() &&
                list->get_array().front().is_array()) {
                quad = &list->get_array().front().get_array();
            }
            if (quad == nullptr || quad->empty() || quad->size() % 2 != 0) {
                return Error("invalid dimensions");
            }
            double sumX = 0;
            double sumY = 0;
            for (std::size_t i = 0; i < quad->size(); ++i) {
                auto v = toDouble((*quad)[i]);
                if (!v) return Error("invalid dimensions");
                (i % 2 == 0 ? sumX : sumY) += *v;
            }
            const double points = static_cast<double>(quad->size() / 2);
            const double x = sumX / points;
            const double y = sumY / points;

            if (pressing) pressing();
            for (const char* type : {"mousePressed", "mouseReleased"}) {
                auto r = s.execute("Input.dispatchMouseEvent", json::object{{"type", type},
                                                                            {"x", x},
                                                                            {"y", y},
                                                                            {"button", "left"},
                                                                            {"clickCount", 1},
                                                                            {"modifiers", 0}});
                if (!r) return r.error();
            }
            return std::nullopt;
        });
}

}  // namespace zelkora::session
