/*
 * Text helpers over UTF-8 held in string views. decodeUtf8 reads one code point and reports an
 * invalid sequence as length 0, and firstChars, appendEscaped and trimSpace walk text with it,
 * moving one byte over anything invalid. quote and escapeControls are two settings of
 * appendEscaped, and parseInt64, duration and localTime turn numbers and the clock into text.
 */
#include "common/text.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "platform/platform.hpp"

namespace zelkora::text {

namespace {

// The code points of the Unicode White_Space property, including the no-break and ideographic
// spaces.
bool isWhiteSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Returns the sequence's length, or 0 for an invalid one. The caller must pass i below s.size(),
// because s[i] is read before any bounds check.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot start a sequence.
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past U+10FFFF
    // and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string_view firstChars(std::string_view s, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < s.size(); ++n) {
        char32_t cp;
        const std::size_t len = decodeUtf8(s, at, cp);
        // An invalid byte counts as one character, so the loop always moves forward; a limit of 0
        // gives an empty view.
        at += len == 0 ? 1 : len;
    }
    return s.substr(0, at);
}

namespace {

// `s` with control characters (C0, DEL, C1) and bytes that are not UTF-8 escaped by a backslash;
// with `quoted`, also double quotes and backslashes, so that the text can stand between double
// quotes. A line feed at the very end is kept as it is when `keepFinalLineFeed` is set.
void appendEscaped(std::string& out, std::string_view s, bool quoted, bool keepFinalLineFeed) {
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, i, cp);
        if (len == 0) {  // a byte that is not valid UTF-8
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += quoted ? "\\\"" : "\"";
                break;
            case '\\':
                out += quoted ? "\\\\" : "\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                // A line feed is one byte, so i + 1 equal to the size means it is the text's last
                // byte.
                out += keepFinalLineFeed && i + 1 == s.size() ? "\n" : "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
                    out += buf;
                } else if (cp >= 0x80 && cp < 0xA0) {  // C1 controls
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    // Only a lower bound: escaping can make the text longer.
    out.reserve(s.size() + 2);
    out += '"';
    appendEscaped(out, s, true, false);
    out += '"';
    return out;
}

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Keeps the final line feed so that console::write can still end a line on a terminal.
    appendEscaped(out, s, false, true);
    return out;
}

std::string removeAll(std::string_view s, std::string_view what) {
    // An empty `what` would match at every position without ever advancing, so the text is
    // returned unchanged.
    if (what.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // Matches are removed left to right without overlap: "aaa" with "aa" removed gives "a".
    for (std::size_t hit; (hit = s.find(what, pos)) != std::string_view::npos;
         pos = hit + what.size())
        out.append(s.substr(pos, hit - pos));
    out.append(s.substr(pos));
    return out;
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, begin, cp);
        if (len == 0 || !isWhiteSpace(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(s, start, cp);
        // The code point must end exactly at `end`; a stray continuation byte or an invalid
        // sequence stops the trimming.
        if (len == 0 || start + len != end || !isWhiteSpace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

Result<std::int64_t> parseInt64(std::string_view s) {
    const std::string original(s);
    std::string_view digits = s;
    bool negative = false;
    // from_chars accepts no '+', so the sign is taken off here, and only a '-' is put back.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto invalid = [&] { return Error("not an integer: " + quote(original)); };
    // A lone sign, or nothing at all, is not an integer.
    if (digits.empty()) return invalid();
    for (char c : digits)
        if (c < '0' || c > '9') return invalid();
    // Parse with the sign attached so that the lowest value is in range.
    std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [ptr, ec] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // Reports overflow apart from other failures: "9223372036854775808" is out of range, while the
    // same digits after a '-' fit.
    if (ec == std::errc::result_out_of_range)
        return Error("integer out of range: " + quote(original));
    if (ec != std::errc() || ptr != signedDigits.data() + signedDigits.size()) return invalid();
    return value;
}

std::string duration(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string out = std::to_string(ms / 1000);
    if (const auto frac = ms % 1000; frac != 0) {
        std::string f = std::to_string(frac);
        // The remainder is padded to three digits before trailing zeros are dropped: 1050 ms gives
        // "050", then "05", so "1.05s"; 1500 gives "1.5s", 1000 gives "1s" and 999 gives "999ms".
        f.insert(0, 3 - f.size(), '0');
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

std::string localTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::localTime(now);
    char buf[64];
    // strftime returns 0 when the result does not fit in 64 bytes, which gives an empty string.
    return std::string(buf, std::strftime(buf, sizeof buf, format, &local));
}

}  // namespace zelkora::text
