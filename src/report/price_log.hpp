// Reading price log files: their names (the local time of the pass) and their price lines.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelkora::report {

// The local date and time that a price log file's name gives, and the file's place among the
// passes of that second: "YYYYMMDDhhmmss.log" is pass 1, "YYYYMMDDhhmmss-N.log" pass N.
struct LogName {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t pass = 1;

    auto operator<=>(const LogName&) const = default;

    // Days since 1970-01-01 of the date, and seconds since its midnight added: the local time
    // counted as if it had no offset, for differences and positions on a time axis.
    std::int64_t days() const;
    std::int64_t seconds() const;
    // ISO 8601 local time: "YYYY-MM-DDThh:mm:ss".
    std::string iso() const;
};

// The name's time and pass, or nothing when `fileName` is not a price log file's name (a valid
// date and time, and a pass number from 2 on without leading zeros).
std::optional<LogName> parseLogName(std::string_view fileName);

// One price line: "商品 <id>：商品名「<name>」 現在価格（Before）=<price>円". The views point
// into the text that was parsed.
struct PriceLine {
    std::string_view id;
    std::string_view name;
    std::int64_t price = 0;
};

// Whether `line` starts with the run log's "YYYY/MM/DD hh:mm:ss " prefix.
bool hasRunLogPrefix(std::string_view line);
inline constexpr std::size_t kRunLogPrefixSize = 20;

enum class EntryKind {
    Price,      // a price line
    Other,      // another run log line (a read failure, a browser error, ...)
    Malformed,  // starts like a price line but is not one (cut short, a price that is no number)
};

// What the message of one run log entry (the prefix taken off, continuation lines joined by
// line feeds, no final line feed) is; fills `price` for a price line.
EntryKind parseEntry(std::string_view message, PriceLine& price);

// What a scan of one file found.
struct ScanResult {
    bool isPriceLog = true;  // false: the text does not start with a run log line
    std::size_t prices = 0;  // price lines
    std::size_t malformed = 0;
    bool cutShort = false;  // the last line has no line feed and is not a whole price line
};

// Splits `text` into run log entries (a line with the prefix and the lines without one that
// follow it) and calls `onPrice(const PriceLine&)` for each price line, in order. Stops at the
// first line when that line has no prefix: such a text is not a price log.
template <class OnPrice>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice);

// ---------------------------------------------------------------------------------------------

template <class OnPrice>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice) {
    ScanResult result;
    if (text.empty()) return result;
    if (!hasRunLogPrefix(text)) {
        result.isPriceLog = false;
        return result;
    }
    for (std::size_t pos = 0; pos < text.size();) {
        // The entry runs to the line feed that ends the text or is followed by a prefix; without
        // such a line feed it was cut short and runs to the end.
        std::size_t end = pos;
        bool terminated = false;
        for (;;) {
            end = text.find('\n', end);
            if (end == std::string_view::npos) {
                end = text.size();
                break;
            }
            if (end + 1 == text.size() || hasRunLogPrefix(text.substr(end + 1))) {
                terminated = true;
                break;
            }
            ++end;
        }
        const auto message = text.substr(pos + kRunLogPrefixSize, end - pos - kRunLogPrefixSize);
        PriceLine line;
        const EntryKind kind = parseEntry(message, line);
        if (kind == EntryKind::Price) {
            ++result.prices;
            onPrice(std::as_const(line));
        } else if (!terminated) {
            result.cutShort = true;
        } else if (kind == EntryKind::Malformed) {
            ++result.malformed;
        }
        pos = end + 1;
    }
    return result;
}

}  // namespace zelkora::report
