/*
 * Builds and reads the lines of a price log, and reads its file name. parseLogName turns a file
 * name into a LogName, whose days(), seconds() and iso() give the time it names. priceLine and the
 * two failure-line builders write messages from the same fixed text pieces that parseEntry,
 * parsePriceFailure and isPriceLogLine look for, so a line built here parses back to the same ID,
 * name and price. readPricesStrictly reads a file through readFile, splits it with forEachEntry
 * and stops at the first entry that breaks the format, naming its line.
 */
#include "common/price_log.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace zelkora::pricelog {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number of the `n` digits at the start of `s`; -1 when one of them is not a digit.
int digits(std::string_view s, std::size_t n) {
    if (s.size() < n) return -1;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!isDigit(s[i])) return -1;
        // At most four digits are read here, so the value stays below 10000 and cannot overflow an
        // int.
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool isLeapYear(int y) {
    // Divisible by 4 but not by 100, or divisible by 400: 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Only reached with a month from 1 to 12, because parseLogName tests the month before it calls
    // this, so days[m - 1] stays inside the table.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

constexpr std::string_view kItem = "商品 ";
constexpr std::string_view kName = "：商品名「";
constexpr std::string_view kPrice = "」 現在価格（Before）=";
constexpr std::string_view kYen = "円";
constexpr std::string_view kParseFailure = " の価格取得失敗: ";
constexpr std::string_view kReadFailure = " の取得エラー: ";

}  // namespace

std::int64_t LogName::days() const {
    // Days from civil, after H. Hinnant's algorithm (proleptic Gregorian calendar).
    const int y = year - (month <= 2 ? 1 : 0);
    // Integer division truncates toward zero, so negative years are moved down by 399 first to
    // round the era down: year -1 gives era -1, not 0.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // Numbers the days of a year that starts in March, so the leap day comes last: March is month
    // 0 (the -3), and January and February become 10 and 11 (the +9).
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For year 1970, month 1, day 1: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 - 719468 gives 0.
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::int64_t LogName::seconds() const {
    // A leap second 60 gives the same value as second 0 of the next minute.
    return days() * 86400 + hour * 3600 + minute * 60 + second;
}

std::string LogName::iso() const {
    char buf[32];
    // A four-digit year gives 19 characters, which fits the 32-byte buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    return buf;
}

std::optional<LogName> parseLogName(std::string_view fileName) {
    constexpr std::string_view ext = ".log";
    // Fourteen digits plus ".log" make the shortest name, 18 bytes; a shorter name is rejected
    // before any digit is read.
    if (fileName.size() < 14 + ext.size() || !fileName.ends_with(ext)) return std::nullopt;
    LogName n;
    n.year = digits(fileName, 4);
    n.month = digits(fileName.substr(4), 2);
    n.day = digits(fileName.substr(6), 2);
    n.hour = digits(fileName.substr(8), 2);
    n.minute = digits(fileName.substr(10), 2);
    n.second = digits(fileName.substr(12), 2);
    // digits() returns -1 for a non-digit, and each range test rejects that value; the month test
    // comes before daysInMonth so that the table lookup is never reached with a bad month.
    if (n.year < 0 || n.month < 1 || n.month > 12 || n.day < 1 ||
        n.day > daysInMonth(n.year, n.month) || n.hour < 0 || n.hour > 23 || n.minute < 0 ||
        n.minute > 59 || n.second < 0 || n.second > 60)  // 60: a leap second
        return std::nullopt;
    // The text between the 14 digits and ".log": empty for pass 1.
    std::string_view rest = fileName.substr(14, fileName.size() - 14 - ext.size());
    if (rest.empty()) return n;
    // "-N": a later pass of the same second, N from 2 on, without leading zeros.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0')
        return std::nullopt;
    // rest is at most a dash and nine digits, so the sum stays far below the 64-bit limit.
    std::uint64_t pass = 0;
    for (char c : rest.substr(1)) {
        if (!isDigit(c)) return std::nullopt;
        pass = pass * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pass < 2 || pass > 0xFFFFFFFFu) return std::nullopt;  // "-1" would tie with no suffix
    n.pass = static_cast<std::uint32_t>(pass);
    return n;
}

bool hasRunLogPrefix(std::string_view s) {
    // "YYYY/MM/DD hh:mm:ss "
    if (s.size() < kRunLogPrefixSize) return false;
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    for (std::size_t i = 0; i < kRunLogPrefixSize; ++i) {
        // A 'd' in the shape accepts any digit, and every other position must match exactly; the
        // date itself is not checked.
        if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
    }
    return true;
}

EntryKind parseEntry(std::string_view message, PriceLine& out) {
    if (!message.starts_with(kItem)) return EntryKind::Other;
    // The name marker is searched only after the item text, so the ID is whatever lies between the
    // two, and it is empty only when the marker follows at once, which the empty-ID check below
    // rejects.
    const std::size_t nameAt = message.find(kName, kItem.size());
    if (nameAt == std::string_view::npos) return EntryKind::Other;
    // From here on the entry claims to be a price line. The name may hold anything, even the
    // text that follows it, so the price part is the last one in the entry.
    const std::size_t priceAt = message.rfind(kPrice);
    // The price marker must begin after the name marker ends; otherwise the name would have a
    // negative length.
    if (priceAt == std::string_view::npos || priceAt < nameAt + kName.size() ||
        !message.ends_with(kYen))
        return EntryKind::Malformed;
    const std::string_view id = message.substr(kItem.size(), nameAt - kItem.size());
    std::string_view number = message.substr(priceAt + kPrice.size());
    number.remove_suffix(kYen.size());
    // The decimal form of a 64-bit signed integer: an optional "-", then digits.
    const bool negative = !number.empty() && number.front() == '-';
    if (negative) number.remove_prefix(1);
    // At most 19 digits keeps the magnitude below 10^19, inside the unsigned 64-bit range, so the
    // loop cannot wrap; the bound check below then allows 9223372036854775807, or one more for a
    // negative price.
    if (id.empty() || number.empty() || number.size() > 19) return EntryKind::Malformed;
    std::uint64_t magnitude = 0;
    for (char c : number) {
        if (!isDigit(c)) return EntryKind::Malformed;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    constexpr std::uint64_t maxMagnitude = 9'223'372'036'854'775'807ULL;
    if (magnitude > maxMagnitude + (negative ? 1 : 0)) return EntryKind::Malformed;
    out.id = id;
    out.name = message.substr(nameAt + kName.size(), priceAt - nameAt - kName.size());
    // For -9223372036854775808 the magnitude is 2^63: 0 - magnitude wraps to 2^63 in unsigned
    // arithmetic and converts to the lowest int64_t.
    out.price =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return EntryKind::Price;
}

// Writes the exact layout that parseEntry reads; because parseEntry takes the last price marker, a
// name that contains that marker still parses back whole.
std::string priceLine(std::string_view id, std::string_view name, std::int64_t price) {
    std::string line(kItem);
    line.append(id).append(kName).append(name).append(kPrice);
    return line.append(std::to_string(price)).append(kYen);
}

std::string priceParseFailureLine(std::string_view id, std::string_view error) {
    std::string line(kItem);
    return line.append(id).append(kParseFailure).append(error);
}

// The index stands where an ID would be; isPriceLogLine accepts this line only when that part is
// made of digits alone.
std::string entryReadFailureLine(std::int64_t index, std::string_view error) {
    std::string line(kItem);
    return line.append(std::to_string(index)).append(kReadFailure).append(error);
}

std::optional<PriceFailure> parsePriceFailure(std::string_view message) {
    if (!message.starts_with(kItem)) return std::nullopt;
    const std::string_view rest = message.substr(kItem.size());
    // Any item ID before the fixed text.
    const auto at = rest.find(kParseFailure);
    // A match at 0 would mean an empty item ID.
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return PriceFailure{rest.substr(0, at), rest.substr(at + kParseFailure.size())};
}

bool isPriceLogLine(std::string_view message) {
    PriceLine price;
    if (parseEntry(message, price) == EntryKind::Price) return true;
    // The preview's first line and a connection's background errors carry no price, but the tool
    // writes them into the file.
    if (message == kPreviewMark || message.starts_with("ERROR: ")) return true;
    if (parsePriceFailure(message)) return true;
    if (message.starts_with(kItem)) {
        const std::string_view rest = message.substr(kItem.size());
        // A list entry that could not be read: its index.
        const auto at = rest.find(kReadFailure);
        if (at != std::string_view::npos && at > 0 &&
            rest.substr(0, at).find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    // A page dialog's line, with or without the item on hand.
    const bool dialogStart = message.starts_with("ページ") ||
                             (message.starts_with(kItem) &&
                              message.find(" の処理中に、ページ") != std::string_view::npos);
    // The dialog text must open after its start and close after it opens; the closing text is
    // searched from the opening one onward.
    const auto opened = message.find("がダイアログ「");
    return dialogStart && opened != std::string_view::npos &&
           message.find("」を開きました", opened) != std::string_view::npos;
}

std::string readFile(const std::string& path, std::string& buffer) {
    const auto failure = platform::readFile(path, buffer, kMaxFileSize);
    if (!failure) return {};
    switch (failure->kind) {
        case platform::ReadFailure::Kind::NotRegular:
            return "not a regular file";
        case platform::ReadFailure::Kind::TooLarge:
            // kMaxFileSize is 64 << 20, so shifting by 20 gives 64.
            return std::to_string(failure->size) + " bytes, more than " +
                   std::to_string(kMaxFileSize >> 20) + " MiB";
        case platform::ReadFailure::Kind::System:
            break;
    }
    // A system failure has no fixed text, so the platform's reason is returned as it is.
    return failure->reason;
}

namespace {

// A line as an error names it: quoted, cut after 80 characters.
std::string shown(std::string_view line) {
    // firstChars counts code points, so a cut after 80 characters never splits a valid UTF-8
    // sequence.
    const std::string_view head = text::firstChars(line, 80);
    return head.size() == line.size() ? text::quote(line) : text::quote(head) + "…";
}

}  // namespace

Result<Prices> readPricesStrictly(std::string_view text) {
    if (text.empty()) return Error("the file is empty: no price line");
    // forEachEntry requires the text to start with a prefix, so the first line is checked here,
    // and its error shows that line alone.
    if (!hasRunLogPrefix(text)) {
        return Error("line 1 is not a line that zelkora-discount writes into a price log file: " +
                     shown(text.substr(0, text.find('\n'))));
    }
    Prices prices;
    std::map<std::string, std::size_t, std::less<>> lineOf;  // where each item's price was
    std::size_t lineNo = 1, counted = 0;                     // the line at `counted`
    std::optional<Error> fault;
    forEachEntry(text, [&](std::size_t at, std::string_view message, bool terminated) {
        // forEachEntry cannot be stopped, so after the first fault each later entry returns at
        // once, and the first fault is the one reported.
        if (fault) return;
        // Line feeds are counted only from where the previous entry began, which keeps the whole
        // scan linear; lineNo is the first physical line of the entry, and the continuation lines
        // of earlier entries are included in the count.
        for (; counted < at; ++counted) lineNo += text[counted] == '\n';
        const std::string where = "line " + std::to_string(lineNo);
        if (!terminated) {
            fault =
                Error(where + ": the file ends inside this line, which the tool writes whole: " +
                      shown(text.substr(at)));
            return;
        }
        PriceLine line;
        // Lines the tool writes without a price are skipped; any other entry is a fault that shows
        // only its first physical line, which ends in a line feed because the entry is terminated.
        if (parseEntry(message, line) != EntryKind::Price) {
            if (!isPriceLogLine(message))
                fault = Error(where +
                              " is not a line that zelkora-discount writes into a price log "
                              "file: " +
                              shown(text.substr(at, text.find('\n', at) - at)));
            return;
        }
        // A price of 0 is accepted; only negative prices are faults.
        if (line.price < 0) {
            fault = Error(where + ": item " + text::quote(line.id) + " has a price below 0 (" +
                          std::to_string(line.price) + ")");
            return;
        }
        // A repeated item with the same price is accepted; with another price, the message names
        // the line of its first price, kept in lineOf, whose std::less<> lets the string_view ID
        // be looked up without a copy.
        const auto [it, added] = prices.emplace(std::string(line.id), line.price);
        if (added) {
            lineOf.emplace(std::string(line.id), lineNo);
        } else if (it->second != line.price) {
            fault = Error(where + ": item " + text::quote(line.id) + " has the price " +
                          std::to_string(line.price) + " here and " + std::to_string(it->second) +
                          " on line " + std::to_string(lineOf.find(line.id)->second));
        }
    });
    if (fault) return *fault;
    if (prices.empty()) return Error("no price line");
    return prices;
}

Result<Prices> readPricesStrictly(const std::string& path) {
    std::string buffer;
    // Read failures read "path: reason", and format faults read "path, line N: ...", because the
    // strict reader's messages start with the line.
    if (auto failure = readFile(path, buffer); !failure.empty())
        return Error(path + ": " + failure);
    auto prices = readPricesStrictly(std::string_view(buffer));
    if (!prices) return Error(path + ", " + prices.error().message());
    return prices;
}

}  // namespace zelkora::pricelog
