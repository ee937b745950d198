// The element steps: each finds nodes of the tab's current document with the element query
// (element_query.cpp), then reads them or acts on them once (focus, values, typing, a click).
#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "session/connection.hpp"
#include "session/element_query.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"

namespace zelkora::session {
namespace {

namespace json = boost::json;

// ---- Page scripts, run with the node as `this` ----

// A node has a layout box when it has a size or at least one client rectangle.
constexpr std::string_view textScript =
    "function() {"
    " if (this.offsetWidth || this.offsetHeight || this.getClientRects().length) {"
    " return this.innerText; }"
    " return \"\"; }";

// Returns true only so that callScript has a bool to decode; blur drops it.
constexpr std::string_view blurScript = "function() { this.blur(); return true; }";

// Reads the node's JavaScript property, not its markup attribute, so for a form field it gives the
// live value that the user or the page has set.
constexpr std::string_view propertyReadScript = "function(name) { return this[name]; }";

// Assigns the property and, only for the name value, fires bubbling input and change events so
// that page listeners see the edit. It returns the property read back, and setValue compares that
// with what it wrote, so an element that rewrites the assigned value makes the step fail.
constexpr std::string_view propertyWriteScript =
    "function(name, value) {"
    " this[name] = value;"
    " if (name === \"value\") {"
    " this.dispatchEvent(new Event(\"input\", {bubbles: true}));"
    " this.dispatchEvent(new Event(\"change\", {bubbles: true})); }"
    " return this[name]; }";

// Boost.JSON keeps a number without a fraction or exponent as int64, or as uint64 when it is too
// large for that, so whole coordinates need the two integer branches; any non-number gives none.
std::optional<double> toDouble(const json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

// ---- Key events ----

// The character's text, its `code` and its virtual key code (0 when it has none).
constexpr int kCtrlModifier = 2;  // the Ctrl bit of a key event's modifiers

// Filled beyond the text only for a single ASCII digit, letter or space: 'q' gives code KeyQ and
// key code 81, and '7' gives Digit7 and 55. For 'é' or '!' the code stays empty and the key code
// stays 0.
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
        // The lead byte's high bits give the sequence length. For é, bytes 0xC3 0xA9, 0xC3 >> 5 is
        // 0x6, so the length is 2; a continuation byte on its own matches none of the patterns and
        // takes 1.
        std::size_t n = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
        // A sequence cut off by the end of the text is clamped to the bytes left, so a trailing
        // lone 0xE2 becomes a one-byte character instead of reaching past the end.
        n = std::min(n, s.size() - i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Builds the parameters for Input.dispatchKeyEvent with no modifiers. code and the virtual key
// codes are added only when keyInfo knew them, and text only for the event that should insert it
// (the char event in typeText).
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

// Compares nodeName with INPUT and the type with file exactly as recorded, case included. With a
// repeated type attribute the last one decides, since the loop does not stop at the first.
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
    // The action does nothing: the whole step is the query waiting for a visible first match,
    // ended early by stop.
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [](Session&, const Nodes&) -> MaybeError { return std::nullopt; }, std::move(stop));
}

// Works on the attribute copy taken by the query, with no further browser call. The first
// attribute of that name wins, and holder keeps its earlier value when there is none.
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

// textScript puts the rendered innerText into holder, or an empty string for a node without a
// layout box.
Step readText(std::string selector, std::string& holder) {
    return elementStep(std::move(selector), Match::First, Readiness::Ready,
                       [&holder](Session& s, const Nodes& nodes) -> MaybeError {
                           return callScript(s, nodes.front().nodeId, textScript, {}, holder);
                       });
}

// Appends one map per found node, in the order the query returned them, without clearing holder.
// Within a node, a later duplicate name overwrites an earlier one.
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

// Reads the live value property through the page script rather than the attribute copy, so text
// entered after load is seen. A failure is wrapped in a message that names the property.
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
            // A file input is not typed into: the whole text is passed as one file path to
            // DOM.setFileInputFiles, and no key events are sent.
            if (isFileInput(node)) {
                auto r = s.execute("DOM.setFileInputFiles",
                                   json::object{{"files", json::array{json::value(text)}},
                                                {"nodeId", node.nodeId}});
                if (!r) return r.error();
                return std::nullopt;
            }
            // Focuses the node first so that the key events reach it. Each character then gets
            // keyDown, char (carrying the text) and keyUp, so "hé" sends six events. The first
            // failing event ends the step, with the earlier characters already typed.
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
            // rawKeyDown rather than keyDown, so the press itself inserts no text. Only the press
            // carries the command; keyUp just releases the key.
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
                           // done receives the script's true and is then dropped; only
                           // callScript's error matters.
                           return callScript(s, nodes.front().nodeId, blurScript, {}, done);
                       });
}

Step click(std::string selector, std::function<void()> pressing) {
    return elementStep(
        std::move(selector), Match::First, Readiness::Visible,
        [pressing = std::move(pressing)](Session& s, const Nodes& nodes) -> MaybeError {
            const std::int64_t nodeId = nodes.front().nodeId;
            // Scrolls before measuring, so the point found next lies in view when the mouse events
            // are sent.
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
            // Only the first quad is used. It must be a non-empty array of x,y pairs, or the click
            // fails before any mouse event is sent.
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
            // The click point is the mean of the quad's corners: [10,20, 110,20, 110,60, 10,60]
            // gives x 60 and y 40.
            const double points = static_cast<double>(quad->size() / 2);
            const double x = sumX / points;
            const double y = sumY / points;

            // pressing, when set, runs after the point is found and immediately before the press
            // event is sent.
            if (pressing) pressing();
            // Sends a press and then a release at the same point, with the left button and a click
            // count of one. A failed press ends the step without a release.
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
