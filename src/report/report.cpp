/*
 * Reads a folder of price log files into a History and turns it into report.html and report.csv
 * plus a printed summary. readFolder lists the folder, keeps names that parse as log names, sorts
 * them oldest first and scans each file's price lines into the history; makeReport then renders
 * both files, writes each through replaceFile and, only when both are written, prints their paths
 * and summaryLines. Every file passed over or read in part costs one warning line, each starting
 * with the program name.
 */
#include "report/report.hpp"

#include <algorithm>
#include <ctime>

#include "platform/platform.hpp"
#include "report/output.hpp"

namespace zelkora::report {

namespace {

constexpr const char* kProgram = "zelkora-price-report: ";

// The whole of a price log file into `buffer` (reused from file to file); an error text
// otherwise.
std::string readWhole(const std::string& path, std::string& buffer) {
    return pricelog::readFile(path, buffer);
}

// Where the folder part of a path ends: its last separator (on Windows either kind).
std::size_t lastSeparator(const std::string& path) {
    // Where the platform separator is '/', only '/' counts; elsewhere '/' and '\' both end the
    // folder part. Returns npos for a bare name.
    return path.find_last_of(platform::separator == '/' ? "/" : "/\\");
}

// Skips the two report files and the temporary files replaceFile leaves beside them:
// "out/report.html" gets the temporary ".report.html.tmp-<pid>", which starts with ".report." and
// holds ".tmp-", so a leftover one draws no warning.
bool isOurOwn(std::string_view name) {
    return name == kHtmlName || name == kCsvName ||
           (name.starts_with(".report.") && name.find(".tmp-") != std::string_view::npos);
}

// plural(1, "line", "lines") gives "1 line"; plural(0, ...) or plural(3, ...) takes the plural
// form.
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string count(std::int64_t n) {
    return groupDigits(n) + " 件";
}

std::string when(const LogName& t) {
    std::string s = t.iso();
    // iso() gives "YYYY-MM-DDThh:mm:ss"; index 10 is the 'T', swapped for a space.
    s[10] = ' ';
    return s;
}

// The three lines about the shop.
std::vector<std::string> shopLines(const History& history, const config::Pricing& pricing,
                                   const std::string& dir) {
    const auto& obs = history.observations();
    // With no observation, the text tells apart a folder with no log at all from one whose logs,
    // recorded through sawLog, held no price line.
    if (obs.empty()) {
        if (!history.newestLog())
            return {dir + " に価格ログがありません", "出品中 0 件", "出品終了 0 件"};
        return {dir + " に価格の行のある価格ログがありません（最新の価格ログ " +
                    when(*history.newestLog()) + "）",
                "出品中 0 件", "出品終了 0 件"};
    }
    std::int64_t atFloor = 0, gone = 0;
    for (const Item& item : history.items()) {
        const Status s = history.status(item, pricing.ruleFor(item.id).floor);
        // An item whose price the newest log could not read is left out of the at-floor count,
        // even when its status says AtFloor.
        atFloor += s == Status::AtFloor && !history.isUnread(item);
        gone += s == Status::Gone;
    }
    // The observations are in file order, since readFolder sorts the logs before calling begin, so
    // front and back are the oldest and newest logs with prices.
    std::string range = "価格ログ " + count(static_cast<std::int64_t>(obs.size())) + ": " +
                        when(obs.front().time) + " 〜 " + when(obs.back().time);
    // Newer files without a price line: their time is when a run last wrote a price log.
    if (history.newestLog() && obs.back().time < *history.newestLog())
        range += "（最新の価格ログ " + when(*history.newestLog()) + " には価格の行がありません）";
    // The second line names the rules file when per-item rules are set, else the one minimum
    // price.
    return {
        std::move(range),
        "出品中 " + count(obs.back().listed) + "、合計 " + groupDigits(obs.back().totalPrice) +
            " 円。うち" +
            (pricing.rules
                 ? "各商品の下限以下が " + count(atFloor) + "（ルールファイル " +
                       pricing.rules->file() + "）"
                 : "下限 " + groupDigits(pricing.minPrice) + " 円以下が " + count(atFloor)),
        "出品終了 " + count(gone) + "（以前の価格ログにあり、最新の価格ログにない商品）",
    };
}

std::string emptyNewestLine(const EmptyNewest& empty) {
    // unread > 0 means the newest log did list items but read no price for any of them; otherwise
    // it found no item at all.
    if (empty.unread > 0)
        return "警告: 最新の価格ログ（" + when(empty.newest) +
               "）では、どの商品の価格も読み取れ"
               "ませんでした（" +
               count(static_cast<std::int64_t>(empty.unread)) + "）。その前の価格ログ（" +
               when(empty.before) + "）では " + count(empty.listed) +
               "の価格を読み取れました。出品中の商品一覧の価格の表示が変わった可能性があります";
    return "警告: 最新の価格ログ（" + when(empty.newest) +
           "）では商品が 1 件も見つかりませんで"
           "した。その前の価格ログ（" +
           when(empty.before) + "）では " + count(empty.listed) +
           "が出品中でした。まだ出品中の商品があるなら、出品中の商品一覧を読み取れなかったという"
           "ことです";
}

}  // namespace

std::string pathIn(const std::string& dir, const std::string& name) {
    // A folder that already ends in a separator gets none added: "logs/" and "logs" both give
    // "logs/a.log".
    if (!dir.empty() && lastSeparator(dir) == dir.size() - 1) return dir + name;
    return dir + platform::separator + name;
}

Result<History> readFolder(const std::string& dir, std::ostream& warnings) {
    auto entries = platform::listFolder(dir);
    if (!entries) return Error("cannot read the folder " + dir + ": " + entries.error().message());
    std::vector<std::pair<LogName, std::string>> logs;
    for (const platform::FolderEntry& e : *entries) {
        const std::string& name = e.name;
        if (isOurOwn(name)) continue;
        if (auto logName = parseLogName(name)) {
            logs.emplace_back(*logName, name);
        } else if (!e.isFolder) {
            warnings << kProgram << "passed over " << pathIn(dir, name)
                     << ": not a price log (its name is not YYYYMMDDhhmmss.log)\n";
        }
    }
    // Pairs compare by LogName first (year down to second, then pass), so "…-2.log" follows the
    // same second's pass 1; the name only decides between equal times.
    std::sort(logs.begin(), logs.end());

    History history;
    // One buffer and the two vectors are reused across files; each is cleared or overwritten
    // before use.
    std::string buffer;
    std::vector<PriceLine> lines;
    std::vector<PriceFailure> failures;
    for (const auto& [time, name] : logs) {
        const std::string path = pathIn(dir, name);
        // An empty text from readWhole means the file was read; any other text is the reason it
        // was not.
        if (auto failure = readWhole(path, buffer); !failure.empty()) {
            warnings << kProgram << "passed over " << path << ": " << failure << "\n";
            continue;
        }
        lines.clear();
        failures.clear();
        const ScanResult scan = scanPriceLog(
            buffer, [&](const PriceLine& line) { lines.push_back(line); },
            [&](const PriceFailure& failure) { failures.push_back(failure); });
        if (!scan.isPriceLog) {
            warnings << kProgram << "passed over " << path
                     << ": not a price log (it does not start with a run log line)\n";
            continue;
        }
        if (lines.empty()) {
            // An empty listing cannot be told from a run that stopped before the listings page
            // was read (a failed page load leaves the file empty, too): not taken as a shop
            // without items. Either way a run wrote it.
            history.sawLog(time);
            for (const PriceFailure& failure : failures) history.addFailure(failure);
            warnings << kProgram << "passed over " << path
                     << (buffer.empty() ? ": empty" : ": no price line") << "\n";
            continue;
        }
        // A cut-short or malformed file still goes into the history; only its whole price lines
        // count.
        if (scan.cutShort)
            warnings << kProgram << path << ": cut short at the end; its whole lines are used\n";
        if (scan.malformed > 0)
            warnings << kProgram << path << ": passed over "
                     << plural(scan.malformed, "malformed price line", "malformed price lines")
                     << "\n";
        // begin must come before the file's add calls, which go to the log that begin opened.
        history.begin(time, name);
        for (const PriceLine& line : lines) history.add(line);
        for (const PriceFailure& failure : failures) history.addFailure(failure);
    }
    return history;
}

MaybeError replaceFile(const std::string& path, std::string_view content) {
    const auto slash = lastSeparator(path);
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The process ID in the name keeps two runs writing into one folder from sharing a temporary
    // file.
    const std::string tmp = dir + "." + base + ".tmp-" + std::to_string(platform::processId());
    if (auto err = platform::replaceFile(tmp, path, content))
        return Error("cannot write " + path + ": " + err->message());
    return std::nullopt;
}

LogName localNow() {
    const std::tm t = platform::localTime(std::time(nullptr));
    LogName now;
    // std::tm counts years from 1900 and months from 0; pass stays 1.
    now.year = t.tm_year + 1900;
    now.month = t.tm_mon + 1;
    now.day = t.tm_mday;
    now.hour = t.tm_hour;
    now.minute = t.tm_min;
    now.second = t.tm_sec;
    return now;
}

std::vector<std::string> summaryLines(const History& history, const config::Pricing& pricing,
                                      const std::string& dir, const LogName& now) {
    std::vector<std::string> lines = shopLines(history, pricing, dir);
    // history.unreadIn() is dereferenced only when some item is unread.
    if (const auto unread = history.unread(); !unread.empty())
        lines.push_back("価格を読み取れなかった商品 " +
                        count(static_cast<std::int64_t>(unread.size())) + "（" +
                        when(*history.unreadIn()) +
                        " の価格ログに価格取得失敗の行があり、価格の行がない商品。出品中の数には"
                        "入っていません）");
    if (const auto stale = staleLogs(history, now))
        lines.push_back("警告: " + std::to_string(stale->days) +
                        " 日間、新しい価格ログがありません（最新は " + when(stale->newest) +
                        "）。毎日の実行が価格ログを作っていません（サインインしていない、"
                        "ブラウザを起動できない、タイマーが止まっている、のいずれかです）");
    if (const auto empty = emptyNewest(history)) lines.push_back(emptyNewestLine(*empty));
    return lines;
}

int makeReport(const std::string& dir, const config::Pricing& pricing, const LogName& now,
               std::ostream& out, std::ostream& err) {
    auto history = readFolder(dir, err);
    if (!history) {
        err << kProgram << history.error().message() << "\n";
        return 2;
    }
    const std::string htmlPath = pathIn(dir, kHtmlName), csvPath = pathIn(dir, kCsvName);
    // when(now) is "YYYY-MM-DD hh:mm:ss"; its first 16 characters leave "YYYY-MM-DD hh:mm".
    const PageInfo info{dir, when(now).substr(0, 16), pricing, now};
    // The HTML file is written first; when it fails, the CSV file is not tried, and when the CSV
    // file fails, the new HTML file stays.
    for (const auto& [path, content] : {std::pair{htmlPath, renderHtml(*history, info)},
                                        std::pair{csvPath, renderCsv(*history, pricing)}}) {
        if (auto e = replaceFile(path, content)) {
            err << kProgram << e->message() << "\n";
            return 1;
        }
    }
    // The paths go out only once both files are written, then the summary lines.
    out << htmlPath << "\n" << csvPath << "\n";
    for (const auto& line : summaryLines(*history, pricing, dir, now)) out << line << "\n";
    return 0;
}

}  // namespace zelkora::report
