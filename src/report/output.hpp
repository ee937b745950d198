// The report's two files, made from the history: a CSV table and a self-contained HTML page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "report/history.hpp"

namespace zelkora::report {

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// One CSV field after RFC 4180: quoted when it holds a comma, a double quote, a CR or an LF (or
// starts or ends with a blank), double quotes doubled. A text that a spreadsheet would take for a
// formula (starting with "=", "+", "-", "@", a tab or a CR) gets a leading "'" and is quoted.
std::string csvField(std::string_view s);

// The CSV: a UTF-8 byte order mark, the header line, then one row per item in the order of first
// appearance, and last the items of the newest price log whose price was never read (only their
// ID, 0 observations, "listed" and the error). Records end in CR LF; line breaks inside names stay
// as they are, inside quotes. An item's status compares its latest price read with its own floor;
// `price_error` holds the error of the newest price log for an item whose price it could not read,
// and is empty for every other item.
std::string renderCsv(const History& history, const config::Pricing& pricing);

// Text for HTML: valid UTF-8, markup characters escaped, control characters other than the line
// feed and the tab shown as their visible pictures (U+2400...).
std::string htmlText(std::string_view s);

struct PageInfo {
    std::string folder;       // the folder as it was named, shown on the page
    std::string generatedAt;  // local time of the report, shown on the page
    // The floors and steps. With a rules file the page shows each listed item's rule and its
    // way to the floor.
    config::Pricing pricing;
    // The local time of the report: a newest price log more than two days older gets a warning
    // at the top of the page. None: no warning.
    std::optional<LogName> now = std::nullopt;
};

std::string renderHtml(const History& history, const PageInfo& info);

// 1234567 -> "1,234,567"; negative numbers keep their "-".
std::string groupDigits(std::int64_t value);

}  // namespace zelkora::report
