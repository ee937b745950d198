// Decoding of the browser's messages: the JSON reader's limits, the mending of lone UTF-16
// surrogate escapes, and an error that says what was wrong and where when a message is not JSON.
// And the texts the session writes: its timeout bounds and its background error lines.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "common/run_log.hpp"
#include "session/connection.hpp"

namespace zelkora::session {

namespace json = boost::json;

namespace {
// The parser's own default allows 32 levels, far fewer than a document tree of a real page takes
// (DOM.getDocument nests two levels per element). The browser's HTML parser stops nesting at 512
// elements, so this bound holds every real document with room to spare, while a message nested
// deeper still fails as undecodable instead of being built (and torn down) level by level.
json::parse_options messageParseOptions() {
    json::parse_options options;
    options.max_depth = 4096;
    return options;
}

// The value of four hexadecimal digits at `at`, or -1.
int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The browser escapes text as UTF-16 code units, so text that a page cut in the middle of a
// character arrives with a lone half of a surrogate pair, which the JSON parser refuses. Rewrites
// every such escape inside a string to "\ufffd" (the replacement character), in place and at the
// same length; escapes of a whole pair are kept. False when there was none.
bool replaceLoneSurrogates(std::string& text) {
    constexpr std::size_t none = std::string::npos;
    bool changed = false;
    bool inString = false;
    std::size_t high = none;  // where an escaped high surrogate waits for its low half
    auto replace = [&](std::size_t at) {
        text.replace(at + 2, 4, "fffd");
        changed = true;
    };
    auto endPair = [&] {
        if (high != none) replace(high);
        high = none;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c != '\\') {
            endPair();
            inString = c != '"';
            continue;
        }
        const int unit = i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
        if (unit < 0xD800 || unit > 0xDFFF) {
            endPair();
            i += unit < 0 ? 1 : 5;  // another escape (or a broken one, left for the parser)
        } else if (unit < 0xDC00) {
            endPair();
            high = i;
            i += 5;
        } else {
            if (high == none) replace(i);
            high = none;
            i += 5;
        }
    }
    endPair();
    return changed;
}

// What went wrong at the parser's stop, in words.
std::string parseFault(const json::error_code& ec, std::string_view text, std::size_t at) {
    if (ec == json::error::syntax) {
        if (at >= text.size()) return "unexpected end";
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F)
            return std::string("unexpected character '") + text[at] + "'";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        return std::string("unexpected byte ") + hex;
    }
    if (ec == json::error::incomplete) return "the text ends in the middle of a value";
    if (ec == json::error::extra_data) return "more text after the value";
    if (ec == json::error::too_deep)
        return "nested too deep (more than " + std::to_string(messageParseOptions().max_depth) +
               " levels)";
    if (ec == json::error::expected_hex_digit)
        return "a \\u escape without four hexadecimal digits";
    if (ec == json::error::exponent_overflow) return "a number whose exponent is too large";
    return ec.message();
}

// A few bytes around `at`, printable ASCII as it is and every other byte as \xNN, so that the
// line stays readable and valid UTF-8 whatever the message holds.
std::string excerpt(std::string_view text, std::size_t at) {
    constexpr std::size_t reach = 24;
    const std::size_t from = at > reach ? at - reach : 0;
    const std::size_t to = std::min(text.size(), at + reach);
    std::string out = from > 0 ? "..." : "";
    for (std::size_t i = from; i < to; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    if (to < text.size()) out += "...";
    return out;
}

// The error for a text that the parser refused: the kind of fault and the byte where the parser
// stopped (counted from 0), with the bytes around it. `parsed` is what the parser saw: `text`
// itself, or `text` with its lone surrogate escapes mended, which keeps every offset.
Error describeFault(std::string_view text, std::string_view parsed) {
    json::parser parser({}, messageParseOptions());
    json::error_code ec;
    std::size_t at = parser.write_some(parsed.data(), parsed.size(), ec);
    if (!ec && at < parsed.size()) ec = json::error::extra_data;
    const std::string_view prefix = "could not decode a message from the browser";
    if (!ec) return Error(std::string(prefix));  // not reached: the text did not parse before
    at = std::min(at, text.size());
    // Appended piece by piece into one string: a chain of temporaries joined with "+" makes
    // GCC 12's -Warray-bounds see a copy past a short string's buffer that never happens.
    std::string message(prefix);
    message.append(": ").append(parseFault(ec, text, at));
    message.append(" at byte ").append(std::to_string(at));
    message.append(" of ").append(std::to_string(text.size()));
    message.append(": ").append(excerpt(text, at));
    return Error(std::move(message));
}

}  // namespace

Result<json::value> decodeMessage(std::string_view text) {
    json::error_code ec;
    json::value value = json::parse(text, ec, {}, messageParseOptions());
    if (!ec) return value;
    // Off the common path: mend lone surrogate escapes and try once more.
    std::string mended(text);
    if (!replaceLoneSurrogates(mended)) return describeFault(text, text);
    value = json::parse(mended, ec, {}, messageParseOptions());
    if (!ec) return value;
    return describeFault(text, mended);
}

std::string_view stringField(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

void backgroundError(std::string_view text) {
    std::string line = "ERROR: ";
    line += text;
    runlog::print(line);
}

}  // namespace zelkora::session
