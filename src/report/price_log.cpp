#include "report/price_log.hpp"

#include <cstdio>

namespace zelkora::report {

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
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

constexpr std::string_view kItem = "商品 ";
constexpr std::string_view kName = "：商品名「";
constexpr std::string_view kPrice = "」 現在価格（Before）=";
constexpr std::string_view kYen = "円";

}  // namespace

std::int64_t LogName::days() const {
    // Days from civil, after H. Hinnant's algorithm (proleptic Gregorian calendar).
    const int y = year - (month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

std::int64_t LogName::seconds() const {
    return days() * 86400 + hour * 3600 + minute * 60 + second;
}

std::string LogName::iso() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                  second);
    return buf;
}

std::optional<LogName> parseLogName(std::string_view fileName) {
    constexpr std::string_view ext = ".log";
    if (fileName.size() < 14 + ext.size() || !fileName.ends_with(ext)) return std::nullopt;
    LogName n;
    n.year = digits(fileName, 4);
    n.month = digits(fileName.substr(4), 2);
    n.day = digits(fileName.substr(6), 2);
    n.hour = digits(fileName.substr(8), 2);
    n.minute = digits(fileName.substr(10), 2);
    n.second = digits(fileName.substr(12), 2);
    if (n.year < 0 || n.month < 1 || n.month > 12 || n.day < 1 ||
        n.day > daysInMonth(n.year, n.month) || n.hour < 0 || n.hour > 23 || n.minute < 0 ||
        n.minute > 59 || n.second < 0 || n.second > 60)  // 60: a leap second
        return std::nullopt;
    std::string_view rest = fileName.substr(14, fileName.size() - 14 - ext.size());
    if (rest.empty()) return n;
    // "-N": a later pass of the same second, N from 2 on, without leading zeros.
    if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-' || rest[1] == '0')
        return std::nullopt;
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
        if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
    }
    return true;
}

EntryKind parseEntry(std::string_view message, PriceLine& out) {
    if (!message.starts_with(kItem)) return EntryKind::Other;
    const std::size_t nameAt = message.find(kName, kItem.size());
    if (nameAt == std::string_view::npos) return EntryKind::Other;
    // From here on the entry claims to be a price line. The name may hold anything, even the
    // text that follows it, so the price part is the last one in the entry.
    const std::size_t priceAt = message.rfind(kPrice);
    if (priceAt == std::string_view::npos || priceAt < nameAt + kName.size() ||
        !message.ends_with(kYen))
        return EntryKind::Malformed;
    const std::string_view id = message.substr(kItem.size(), nameAt - kItem.size());
    std::string_view number = message.substr(priceAt + kPrice.size());
    number.remove_suffix(kYen.size());
    // The decimal form of a 64-bit signed integer: an optional "-", then digits.
    const bool negative = !number.empty() && number.front() == '-';
    if (negative) number.remove_prefix(1);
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
    out.price =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return EntryKind::Price;
}

}  // namespace zelkora::report
