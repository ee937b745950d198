// The price log file: its name (the local time of the pass), the lines the tool writes into it,
// and their reading. The tool writes these files and the price report reads them; both use this
// one description of the format.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace zelkora::pricelog {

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

// ---- The lines the tool writes into a price log file (the messages, without the run log's
// prefix and without the final line feed) ----

// "商品 <id>：商品名「<name>」 現在価格（Before）=<price>円"
std::string priceLine(std::string_view id, std::string_view name, std::int64_t price);
// A list entry's price text that is not a number: "商品 <id> の価格取得失敗: <error>".
std::string priceParseFailureLine(std::string_view id, std::string_view error);
// A list entry that could not be read, counted from 0: "商品 <index> の取得エラー: <error>".
std::string entryReadFailureLine(std::int64_t index, std::string_view error);
// The first line of a preview's price log file.
inline constexpr std::string_view kPreviewMark =
    "プレビュー（ZELKORA_DRY_RUN=1）: 価格は変更しません";

// Whether `message` is one of the lines that the tool writes into a price log file: the lines
// above, a browser connection's background error ("ERROR: ...") and a page dialog's line.
bool isPriceLogLine(std::string_view message);

// ---- Reading ----

// A price log is a few hundred bytes per item: a file above this is not one the tool wrote.
inline constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;

// The whole of a regular file of at most kMaxFileSize bytes into `buffer`; an error text
// otherwise ("not a regular file", "<size> bytes, more than 64 MiB", the system's reason).
// Nothing else is opened: a FIFO would block its reader until a writer comes, a device may never
// end.
std::string readFile(const std::string& path, std::string& buffer);

// Item ID → price in yen.
using Prices = std::map<std::string, std::int64_t>;

// The prices of a price log file's text, read strictly: every line must be one that the tool
// writes into a price log file, the last one ended by its line feed; an item twice must have one
// price, never below 0; and there must be at least one price line. The error names the line
// ("line 3: ...").
Result<Prices> readPricesStrictly(std::string_view text);

// The same for the file at `path`, read as readFile() does; the error begins with the path.
Result<Prices> readPricesStrictly(const std::string& path);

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

// A price text that was not a number: the item ID and the error of its line
// "商品 <id> の価格取得失敗: <error>". The views point into the message that was parsed.
struct PriceFailure {
    std::string_view id;
    std::string_view error;
};
// The item ID and error of such a line; nothing for any other message.
std::optional<PriceFailure> parsePriceFailure(std::string_view message);

// What a scan of one file found.
struct ScanResult {
    bool isPriceLog = true;    // false: the text does not start with a run log line
    std::size_t prices = 0;    // price lines
    std::size_t failures = 0;  // price texts that were not a number
    std::size_t malformed = 0;
    bool cutShort = false;  // the last line has no line feed and is not a whole price line
};

// Splits `text` into run log entries (a line with the prefix and the lines without one that
// follow it) and calls `onPrice(const PriceLine&)` for each price line, in order. Stops at the
// first line when that line has no prefix: such a text is not a price log.
template <class OnPrice>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice);
// The same, and `onFailure(const PriceFailure&)` for each line of a price text that was not a
// number, in order.
template <class OnPrice, class OnFailure>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice, OnFailure&& onFailure);

// Calls `onEntry(std::size_t at, std::string_view message, bool terminated)` for each run log
// entry of `text`, which must start with the run log's prefix: `at` is where the entry starts in
// `text`, `message` the entry without its prefix and final line feed, `terminated` false for a
// last entry without its line feed.
template <class OnEntry>
void forEachEntry(std::string_view text, OnEntry&& onEntry);

// ---------------------------------------------------------------------------------------------

template <class OnPrice>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice) {
    return scanPriceLog(text, std::forward<OnPrice>(onPrice), [](const PriceFailure&) {});
}

template <class OnPrice, class OnFailure>
ScanResult scanPriceLog(std::string_view text, OnPrice&& onPrice, OnFailure&& onFailure) {
    ScanResult result;
    if (text.empty()) return result;
    if (!hasRunLogPrefix(text)) {
        result.isPriceLog = false;
        return result;
    }
    forEachEntry(text, [&](std::size_t, std::string_view message, bool terminated) {
        PriceLine line;
        const EntryKind kind = parseEntry(message, line);
        if (kind == EntryKind::Price) {
            ++result.prices;
            onPrice(std::as_const(line));
        } else if (!terminated) {
            result.cutShort = true;
        } else if (kind == EntryKind::Malformed) {
            ++result.malformed;
        } else if (const auto failure = parsePriceFailure(message)) {
            ++result.failures;
            onFailure(*failure);
        }
    });
    return result;
}

template <class OnEntry>
void forEachEntry(std::string_view text, OnEntry&& onEntry) {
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
        onEntry(pos, text.substr(pos + kRunLogPrefixSize, end - pos - kRunLogPrefixSize),
                terminated);
        pos = end + 1;
    }
}

}  // namespace zelkora::pricelog
