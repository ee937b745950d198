// The CSV table of the report, and the text helpers that both outputs share.
#include <string>
#include <unordered_map>

#include "common/text.hpp"
#include "report/output.hpp"

namespace zelkora::report {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    char32_t ignored;
    return text::decodeUtf8(s, i, ignored);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// Copies each valid UTF-8 sequence whole and puts one U+FFFD for each byte that starts none, then
// moves on by that one byte; so the bytes E3 81 cut off at the end of a text give two U+FFFD, as
// neither byte starts a complete sequence.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8Length(s, i);
        if (len == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

// Makes text fit for HTML text and attribute values: the five markup characters become entities,
// newline and tab pass through, other C0 controls and DEL become visible Control Pictures symbols,
// C1 controls and invalid bytes become U+FFFD, and every other valid sequence is copied unchanged.
std::string htmlText(std::string_view s) {
    std::string out;
    // The extra eighth is headroom for entities, which turn one byte into as many as six.
    out.reserve(s.size() + s.size() / 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8Length(s, i);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (len == 1) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                case '\n':
                case '\t':
                    out += static_cast<char>(c);
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        // U+2400 + c, and U+2421 for DEL: "␀", "␇", "␛", "␡" ...
                        const unsigned cp = c == 0x7F ? 0x2421 : 0x2400 + c;
                        // cp lies between 0x2400 and 0x2421, so it always takes the three-byte
                        // form 1110xxxx 10xxxxxx 10xxxxxx; ESC (0x1B) gives 0x241B and the bytes
                        // E2 90 9B.
                        out += static_cast<char>(0xE0 | (cp >> 12));
                        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += kReplacement;  // a C1 control character
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out;
}

// A field that a spreadsheet could run as a formula gets an apostrophe inside its quotes, so =1+1
// is written as "'=1+1". A field with a comma, quote, CR, LF or an edge space is quoted with each
// quote doubled, so a"b becomes "a""b". An empty or plain field is returned as it is.
std::string csvField(std::string_view raw) {
    const std::string s = validUtf8(raw);
    const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' ||
                                        s[0] == '\t' || s[0] == '\r');
    const bool quoted = formula || s.find_first_of(",\"\r\n") != std::string::npos ||
                        (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!quoted) return s;
    std::string out = "\"";
    if (formula) out += '\'';
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Puts a comma before each group of three digits counted from the right, after any minus sign:
// -1234567 has eight characters, so commas go before indexes 2 and 5, giving -1,234,567.
std::string groupDigits(std::int64_t value) {
    const std::string digits = std::to_string(value);
    const std::size_t sign = value < 0 ? 1 : 0;
    std::string out(digits, 0, sign);
    for (std::size_t i = sign; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string renderCsv(const History& history, const config::Pricing& pricing) {
    const auto& obs = history.observations();
    // The byte order mark: a spreadsheet on a Japanese Windows reads the file as UTF-8 with it,
    // in the local code page without it.
    std::string out =
        "\xEF\xBB\xBF"
        "item_id,name,first_seen,last_seen,first_price,last_price,lowest_price,observations,"
        "status,price_error\r\n";
    const auto unread = history.unread();
    // Error by item ID, for the price_error column; the views point into the strings of unread,
    // which lives until this function returns.
    std::unordered_map<std::string_view, std::string_view> errors;
    for (const Unread& u : unread) errors.emplace(u.id, u.error);
    out.reserve(out.size() + history.items().size() * 120);
    for (const Item& item : history.items()) {
        out += csvField(item.id);
        out += ',';
        out += csvField(item.name);
        out += ',';
        // Each item holds at least one price point, because add() records one for every new ID, so
        // firstSeen() and lastSeen() always index a real observation.
        out += obs[item.firstSeen()].time.iso();
        out += ',';
        out += obs[item.lastSeen()].time.iso();
        out += ',';
        out += std::to_string(item.firstPrice());
        out += ',';
        out += std::to_string(item.lastPrice());
        out += ',';
        out += std::to_string(item.lowestPrice);
        out += ',';
        out += std::to_string(item.prices.size());
        out += ',';
        out += statusName(history.status(item, pricing.ruleFor(item.id).floor));
        out += ',';
        // Only items that the newest failing file could not read get an error; all other rows end
        // with an empty field.
        if (const auto e = errors.find(item.id); e != errors.end()) out += csvField(e->second);
        out += "\r\n";
    }
    // Items listed in the newest price log whose price was never read: no name, time or price.
    for (const Unread& u : unread) {
        // Items with earlier prices already got their row above; only IDs never priced get a row
        // here.
        if (u.item) continue;
        out += csvField(u.id);
        // Six empty fields from name to lowest_price, then 0 observations.
        out += ",,,,,,,0,";
        out += statusName(Status::Listed);
        out += ',';
        out += csvField(u.error);
        out += "\r\n";
    }
    return out;
}

}  // namespace zelkora::report
