// The HTML page of the report: one self-contained file, inline CSS and SVG, no script, readable on
// a phone (the tables turn into cards on narrow screens); the charts are in html_charts.cpp.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report/html_parts.hpp"
#include "report/output.hpp"
#include "report/plan.hpp"

namespace zelkora::report {

// groupDigits keeps the minus sign in front, and substr(1) drops it so that the sign goes before
// the yen sign: -1500 becomes -¥1,500.
std::string yen(std::int64_t v) {
    return v < 0 ? "-¥" + groupDigits(v).substr(1) : "¥" + groupDigits(v);
}

std::string fixed1(double v) {
    char buf[32];
    // The %.1f format rounds to one decimal place, so 4.04 gives 4.0.
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string dateOf(const LogName& t) {
    // Takes the first ten characters of iso(), the date part of an ISO 8601 text.
    return t.iso().substr(0, 10);
}
std::string dateTimeOf(const LogName& t) {
    std::string s = t.iso();
    // Index 10 holds the separator between date and time in an ISO 8601 text; a space takes its
    // place, and sixteen characters keep the date with hours and minutes.
    s[10] = ' ';
    return s.substr(0, 16);
}

namespace {

// On screens up to 640px wide each table row turns into a card. td::before then shows the
// data-label attribute, which td() writes on every cell, as the cell's heading.
constexpr std::string_view kStyle = R"css(
:root{--ink:#1d2433;--muted:#5f6b7a;--line:#2563eb;--line2:#0f766e;--bg:#f6f6f3;--card:#fff;
--border:#e2e2dc;--floor:#b45309;--gone:#6b7280}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI","Hiragino Sans","Noto Sans CJK JP",
"IPAGothic",sans-serif;color:var(--ink);background:var(--bg)}
main{max-width:1100px;margin:0 auto;padding:12px 14px 32px}
h1{font-size:1.35rem;margin:.3em 0 .1em}
h2{font-size:1.1rem;margin:1.5em 0 .5em}
p{margin:.3em 0}
.meta,.note{color:var(--muted);font-size:.9rem}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:8px;margin:12px 0}
.card{background:var(--card);border:1px solid var(--border);border-radius:8px;padding:8px 12px}
.card span{color:var(--muted);font-size:.85rem}
.card b{display:block;font-size:1.25rem;font-variant-numeric:tabular-nums}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));gap:10px}
figure{margin:0;background:var(--card);border:1px solid var(--border);border-radius:8px;
padding:8px 8px 4px}
figcaption{font-weight:600;font-size:.9rem;margin:0 4px 4px}
svg.chart{width:100%;height:auto;display:block}
.chart .grid{stroke:#e6e6e1;stroke-width:1}
.chart text{font-size:14px;fill:var(--muted)}
.chart .series{fill:none;stroke:var(--line);stroke-width:2;stroke-linejoin:round}
.chart .dot{fill:var(--line)}
#chart-total .series{stroke:var(--line2)}
#chart-total .dot{fill:var(--line2)}
table{width:100%;border-collapse:collapse;background:var(--card);border:1px solid var(--border)}
th,td{padding:6px 8px;border-bottom:1px solid var(--border);text-align:left;vertical-align:middle}
th{font-size:.8rem;font-weight:600;color:var(--muted);background:#efefea;white-space:nowrap}
th.sorted::after{content:" \25BE"}
.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.name{white-space:pre-line;overflow-wrap:anywhere}
.id{display:block;font-size:.75rem;color:var(--muted);overflow-wrap:anywhere}
time{white-space:nowrap}
.up{color:#b91c1c}
.badge{display:inline-block;padding:1px 8px;border-radius:10px;font-size:.8rem;
background:#e0ecff;color:#1e40af;white-space:nowrap}
.badge.at_floor{background:#fdf0d5;color:var(--floor)}
.badge.gone{background:#ececec;color:var(--gone)}
svg.spark{width:120px;height:28px;display:block}
.spark polyline{fill:none;stroke:var(--line);stroke-width:1.5;stroke-linejoin:round}
.spark circle{fill:var(--line)}
tr.at_floor .spark polyline{stroke:var(--floor)}
tr.at_floor .spark circle{fill:var(--floor)}
tr.gone .spark polyline{stroke:var(--gone)}
tr.gone .spark circle{fill:var(--gone)}
.empty{background:var(--card);border:1px dashed var(--border);border-radius:8px;padding:16px}
@media (max-width:640px){
thead{display:none}
table,tbody,tr,td{display:block;width:100%}
table{border:0;background:none}
tr{background:var(--card);border:1px solid var(--border);border-radius:8px;margin:0 0 8px;
padding:4px 0}
td{border:0;padding:2px 10px;display:flex;justify-content:space-between;align-items:center;gap:8px}
td::before{content:attr(data-label);color:var(--muted);font-size:.8rem;text-align:left}
td.item{display:block;padding-top:6px}
td.item::before{content:none}
}
)css";

// Only on pages with a rules file: the rule cells and the planned path of the sparklines.
constexpr std::string_view kPlanStyle = R"css(
.src{display:block;font-size:.72rem;color:var(--muted);white-space:nowrap}
.spark polyline.plan{stroke-dasharray:3 2;stroke-width:1.2}
.spark circle.planend{fill:none;stroke:var(--floor);stroke-width:1}
)css";

// Only on pages with a warning: the newest price log is too old, or found no item.
constexpr std::string_view kWarningStyle = R"css(
.warning{background:#fdecea;color:#7f1d1d;border:1px solid #f3c1bd;border-left:4px solid #b91c1c;
border-radius:8px;padding:10px 14px;margin:10px 0}
.warning strong{display:block;font-size:1.05rem;margin-bottom:2px}
)css";

// Only on pages with items whose price the newest price log could not read.
constexpr std::string_view kUnreadStyle = R"css(
.badge.unread{background:#fdecea;color:#7f1d1d}
tr.unread .spark polyline{stroke:#b91c1c;stroke-dasharray:3 2}
tr.unread .spark circle{fill:#b91c1c}
.error{overflow-wrap:anywhere;font-size:.85rem}
)css";

// The same in a time element, which a narrow screen does not break.
std::string timeOf(const LogName& t) {
    // The datetime attribute carries the full iso() text, while the visible text stops at minutes.
    return "<time datetime=\"" + t.iso() + "\">" + dateTimeOf(t) + "</time>";
}

// "¥200 · 4.0%" for a drop; a rise shows with "+" and its own colour.
std::string dropCell(const Item& item) {
    // A positive drop is a fall in price: a first price of 5000 and a last price of 4800 give ¥200
    // · 4.0%, while a last price of 5200 gives +¥200 · +4.0% inside the up span.
    const std::int64_t drop = item.firstPrice() - item.lastPrice();
    const std::int64_t size = drop < 0 ? -drop : drop;
    std::string text = (drop < 0 ? "+" : "") + yen(size);
    // The percentage is left out when the first price is not above zero, so the division never has
    // a zero divisor.
    if (item.firstPrice() > 0)
        text += " · " + std::string(drop < 0 ? "+" : "") +
                fixed1(100.0 * static_cast<double>(size) / static_cast<double>(item.firstPrice())) +
                "%";
    return drop < 0 ? "<span class=\"up\">" + text + "</span>" : text;
}

// label and cls are written without escaping, and content is taken as ready HTML, so callers pass
// literals or text that has already gone through htmlText().
std::string td(std::string_view label, std::string_view cls, const std::string& content) {
    std::string out = "<td data-label=\"" + std::string(label) + "\"";
    if (!cls.empty()) out += " class=\"" + std::string(cls) + "\"";
    return out + ">" + content + "</td>";
}

std::string sourceName(config::RuleSource source) {
    switch (source) {
        case config::RuleSource::ItemRow:
            return "商品の行";
        case config::RuleSource::StarRow:
            return "* の行";
        case config::RuleSource::Defaults:
            break;
    }
    // Defaults, and any value outside the enumerators, end here with the label for default values.
    return "既定値";
}

std::string stepText(const config::Step& step) {
    // Yen steps are shown as money; every other kind uses the step's own text().
    return step.kind == config::Step::Kind::Yen ? yen(step.value) : step.text();
}

std::string withSource(const std::string& value, config::RuleSource source) {
    // value goes in without escaping; the source label under it is escaped.
    return "<span>" + value + "<span class=\"src\">" + htmlText(sourceName(source)) +
           "</span></span>";
}

// The warning at the top of a page whose newest price log is more than two days old.
std::string staleWarning(const StaleLogs& stale) {
    // days comes from staleLogs() as whole days, and the age there is over two days, so the number
    // shown is at least 2.
    return "<p class=\"warning\" id=\"stale-logs\" role=\"alert\"><strong>" +
           std::to_string(stale.days) + " 日間、新しい価格ログがありません。</strong>最新は " +
           dateTimeOf(stale.newest) +
           " のものです。毎日の実行が価格ログを作っていません（サインインしていない、ブラウザを起動"
           "できない、タイマーが止まっている、のいずれかです）。zelkora-discount を手で実行して、"
           "理由を確かめてください。</p>\n";
}

// The warning at the top of a page whose newest run found no item (or read no price) after
// earlier runs had some. Under the warning of an old newest price log, which already asks for a
// run by hand, it does not ask again.
std::string emptyWarning(const EmptyNewest& empty, bool askForRun) {
    // With unread items, the newest run saw listings but could read no price; without them, it
    // found no listing at all.
    std::string out = "<p class=\"warning\" id=\"empty-log\" role=\"alert\"><strong>";
    if (empty.unread > 0) {
        out +=
            "最新の価格ログでは、どの商品の価格も読み取れませんでした。</strong>" +
            dateTimeOf(empty.newest) + " の価格ログでは " +
            groupDigits(static_cast<std::int64_t>(empty.unread)) +
            " 件の商品の価格が数として読めず、その前の " + dateTimeOf(empty.before) +
            " の価格ログでは " + groupDigits(empty.listed) +
            " 件の価格を読み取れました。出品中の商品一覧の価格の表示が変わった可能性があります。";
    } else {
        out += "最新の価格ログでは商品が 1 件も見つかりませんでした。</strong>" +
               dateTimeOf(empty.newest) + " の価格ログには価格の行がなく、その前の " +
               dateTimeOf(empty.before) + " の価格ログでは " + groupDigits(empty.listed) +
               " 件が出品中でした。まだ出品中の商品があるなら、出品中の商品一覧を読み取れなかった"
               "ということです。";
    }
    if (askForRun) out += "zelkora-discount を手で実行して、出力される行を確かめてください。";
    return out + "</p>\n";
}

std::string itemCell(const Item& item) {
    // Both the name and the ID are escaped; the .name style keeps the line breaks of the name.
    return "<span class=\"name\" lang=\"ja\">" + htmlText(item.name) +
           "</span><span class=\"id\">" + htmlText(item.id) + "</span>";
}

// The items whose price the newest price log could not read: their error, and what the earlier
// price logs told of them.
std::string unreadSection(const std::vector<Unread>& unread, const History& history,
                          const TimeAxis& axis) {
    const auto& obs = history.observations();
    std::string out = "<section id=\"unread\">\n<h2>価格を読み取れなかった商品（" +
                      groupDigits(static_cast<std::int64_t>(unread.size())) + "）</h2>\n";
    // unreadIn() is set whenever unread is not empty: addFailure() sets it at the first failure,
    // and clearFailures() empties it together with the failures.
    out += "<p class=\"note\">" + timeOf(*history.unreadIn()) +
           " の価格ログで、一覧ページの価格を数として読めなかった商品です。出品中のはずですが、今の"
           "価格は"
           "わかりません。一覧ページで価格を確かめてください。</p>\n";
    out +=
        "<table class=\"items unread\">\n<thead><tr><th>商品</th><th>読み取りエラー</th>"
        "<th class=\"num\">最後に読めた価格</th><th>最後に読めた日時</th><th>状態</th>"
        "<th>価格の推移</th></tr></thead>\n<tbody>\n";
    for (const Unread& u : unread) {
        out += "<tr class=\"item unread\">";
        // The last price and time come from the earlier files that did read the item.
        if (u.item) {
            const LogName& last = obs[u.item->lastSeen()].time;
            out += td("商品", "item", itemCell(*u.item));
            out += td("読み取りエラー", "error", htmlText(u.error));
            out += td("最後に読めた価格", "num", yen(u.item->lastPrice()));
            out += td("最後に読めた日時", "", timeOf(last));
        } else {
            out += td("商品", "item",
                      "<span class=\"name\">（名前は不明）</span><span class=\"id\">" +
                          htmlText(u.id) + "</span>");
            out += td("読み取りエラー", "error", htmlText(u.error));
            out += td("最後に読めた価格", "num", "—");
            out += td("最後に読めた日時", "", "—");
        }
        out += td("状態", "", "<span class=\"badge unread\">価格を読めず</span>");
        out += td("価格の推移", "", u.item ? sparkline(*u.item, axis) : std::string("—"));
        out += "</tr>\n";
    }
    return out + "</tbody>\n</table>\n</section>\n";
}

}  // namespace

std::string renderHtml(const History& history, const PageInfo& info) {
    const auto& obs = history.observations();
    const auto& items = history.items();
    const std::vector<Unread> unread = history.unread();
    std::string out;
    // A size guess per item and per observation, to cut down reallocations while appending.
    out.reserve(4096 + items.size() * 1800 + obs.size() * 40);
    out +=
        "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Zelkora 価格の推移</title>\n<style>";
    out += kStyle;
    const auto& rules = info.pricing.rules;
    // Each extra style block goes in only when the page uses it.
    if (rules) out += kPlanStyle;
    // Without info.now there is no time to compare with, so no stale warning is shown.
    const auto stale = info.now ? staleLogs(history, *info.now) : std::nullopt;
    const auto empty = emptyNewest(history);
    if (stale || empty) out += kWarningStyle;
    if (!unread.empty()) out += kUnreadStyle;
    out += "</style>\n</head>\n<body>\n<main>\n<h1>価格の推移</h1>\n";
    if (stale) out += staleWarning(*stale);
    // askForRun is false under a stale warning, so the page asks only once for a run by hand.
    if (empty) out += emptyWarning(*empty, !stale);

    const auto& newestLog = history.newestLog();
    // No file has had a price line yet. Files without one may still exist, and so may their
    // failures, which the page still reports.
    if (obs.empty()) {
        out += "<p class=\"meta\">" + htmlText(info.folder) + " · 作成 " +
               htmlText(info.generatedAt) + "</p>\n";
        out += "<p class=\"empty\" id=\"no-logs\">" + htmlText(info.folder) + " には、まだ" +
               (newestLog ? "価格の行のある" : "") + "価格ログがありません" +
               (newestLog ? "（最新の価格ログは " + dateTimeOf(*newestLog) + " のもの）"
                          : std::string()) +
               "。zelkora-discount を 1 回実行するごとに、ここに価格ログが 2 つ書かれます。"
               "実行のあとで、もう一度レポートを作ってください。</p>\n";
        // With no observation, every unread entry lacks an item, so the unread table shows only
        // IDs and errors, with no sparkline.
        if (!unread.empty()) out += unreadSection(unread, history, TimeAxis(obs, 3, 117));
        out += "</main>\n</body>\n</html>\n";
        return out;
    }

    std::int64_t floorCount = 0;
    std::vector<const Item*> gone;
    for (const Item& item : items) {
        const Status s = history.status(item, info.pricing.ruleFor(item.id).floor);
        // Unread items are counted on their own card, so they are kept out of the floor count.
        if (s == Status::AtFloor && !history.isUnread(item)) ++floorCount;
        if (s == Status::Gone) gone.push_back(&item);
    }
    // The most recently gone first.
    std::stable_sort(gone.begin(), gone.end(),
                     [](const Item* a, const Item* b) { return a->lastSeen() > b->lastSeen(); });
    // obs has at least one entry past the return above, so back() names the newest observation.
    const Observation& newest = obs.back();

    out +=
        "<p class=\"meta\">価格ログ " + std::to_string(obs.size()) + " 件（" +
        htmlText(info.folder) + "）: " + timeOf(obs.front().time) + " 〜 " + timeOf(newest.time) +
        // Newer files without a price line: their time is when a run last wrote a price log.
        (newest.time < *newestLog ? " · 最新の価格ログ " + timeOf(*newestLog) + "（価格の行なし）"
                                  : std::string()) +
        (rules ? " · ルール " + htmlText(rules->file()) : " · 下限 " + yen(info.pricing.minPrice)) +
        " · 作成 " + htmlText(info.generatedAt) + "</p>\n";
    out += "<div class=\"cards\">";
    // The cards describe the newest observation: its distinct IDs and the total of their prices.
    out += "<div class=\"card\"><span>出品中</span><b id=\"listed-now\">" +
           groupDigits(newest.listed) + "</b></div>";
    out += "<div class=\"card\"><span>出品価格の合計</span><b id=\"total-now\">" +
           yen(newest.totalPrice) + "</b></div>";
    out += std::string("<div class=\"card\"><span>") + (rules ? "各商品の下限以下" : "下限以下") +
           "</span><b>" + groupDigits(floorCount) + "</b></div>";
    out +=
        "<div class=\"card\"><span>出品終了</span><b>" + std::to_string(gone.size()) + "</b></div>";
    if (!unread.empty())
        out += "<div class=\"card\"><span>価格を読めず</span><b id=\"unread-now\">" +
               std::to_string(unread.size()) + "</b></div>";
    out += "</div>\n";

    // The one axis for the unread and gone sparklines and for listed rows when there are no rules.
    const TimeAxis sparkAxis(obs, 3, 117);
    if (!unread.empty()) out += unreadSection(unread, history, sparkAxis);

    out += "<section id=\"shop\">\n<h2>ショップの推移</h2>\n<div class=\"charts\">";
    out += lineChart("chart-count", "出品中の商品数", history, &Observation::listed, false);
    out += lineChart("chart-total", "出品価格の合計", history, &Observation::totalPrice, true);
    out +=
        "</div>\n<p class=\"note\">価格ログ 1 つにつき 1 点です。実行のたびに、値引きの前と後に"
        "1 つずつ書かれます。</p>\n</section>\n";

    // With rules, each listed item's rule and its plan: the history makes room for the way ahead.
    const TimeAxis listedAxis(obs, 3, rules ? kPlanX0 : 117);
    // The newest observation's items; those whose price a newer file could not read are shown
    // with the unread ones instead.
    std::vector<const Item*> listed;
    for (const std::uint32_t index : history.newest())
        if (!history.isUnread(items[index])) listed.push_back(&items[index]);
    std::vector<Plan> plans;
    // The plan horizon shared by every sparkline: at least 1, otherwise the longest plan capped at
    // kPlanRuns. Plans of 2 and 5 runs, both under the cap, give 5.
    std::int64_t runsShown = 1;
    if (rules) {
        for (const Item* item : listed) {
            // plans keeps the order of listed, so plans[row] below belongs to listed[row].
            plans.push_back(planToFloor(item->lastPrice(), info.pricing.ruleFor(item->id)));
            runsShown = std::max(runsShown, std::min(plans.back().runs, kPlanRuns));
        }
    }
    out += "<section id=\"listed\">\n<h2>出品中の商品（" +
           groupDigits(static_cast<std::int64_t>(listed.size())) + "）</h2>\n";
    out +=
        "<table class=\"items\">\n<thead><tr><th>商品</th>"
        "<th class=\"num\">最初の価格</th><th class=\"num\">最新の価格</th>"
        "<th class=\"num\">値下げ幅</th><th class=\"num\">出品日数</th><th>状態</th>";
    // The three rule columns exist only with rules, matching the cells that are added after the
    // continue below.
    if (rules)
        out +=
            "<th class=\"num\">下限</th><th class=\"num\">値下げ</th>"
            "<th class=\"num\">下限までの回数</th>";
    out += "<th>価格の推移</th></tr></thead>\n<tbody>\n";
    for (std::size_t row = 0; row < listed.size(); ++row) {
        const Item& item = *listed[row];
        const config::Rule rule = info.pricing.ruleFor(item.id);
        // Entries of newest() were priced in the newest observation, so this gives Listed or
        // AtFloor and never Gone, and the badge needs only those two texts.
        const Status s = history.status(item, rule.floor);
        // The difference in whole days between the newest observation and the first one that
        // listed the item.
        const auto days = newest.time.days() - obs[item.firstSeen()].time.days();
        out += "<tr class=\"item " + std::string(statusName(s)) + "\">";
        out += td("商品", "item", itemCell(item));
        out += td("最初の価格", "num", yen(item.firstPrice()));
        out += td("最新の価格", "num", yen(item.lastPrice()));
        out += td("値下げ幅", "num", dropCell(item));
        out += td("出品日数", "num", std::to_string(days));
        out += td("状態", "",
                  "<span class=\"badge " + std::string(statusName(s)) + "\">" +
                      (s == Status::AtFloor ? "下限に到達" : "出品中") + "</span>");
        // Without rules the row ends with a plain sparkline on the shared axis.
        if (!rules) {
            out += td("価格の推移", "", sparkline(item, sparkAxis));
            out += "</tr>\n";
            continue;
        }
        const Plan& plan = plans[row];
        // Each rule cell shows its value together with where it came from: the item's row, the *
        // row or the defaults.
        out += td("下限", "num", withSource(yen(rule.floor), rule.floorFrom));
        out += td("値下げ", "num", withSource(stepText(rule.step), rule.stepFrom));
        // A skip step has no number of runs to show.
        out += td("下限までの回数", "num runs",
                  rule.step.isSkip() ? std::string("しない（skip）") : groupDigits(plan.runs));
        // Every row draws its plan over the same runsShown, so the sparklines line up.
        const PlanDraw ahead{plan, rule.floor, runsShown};
        out += td("価格の推移", "", sparkline(item, listedAxis, &ahead));
        out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n</section>\n";

    out += "<section id=\"gone\">\n<h2>出品終了（" + std::to_string(gone.size()) + "）</h2>\n";
    // An empty list means each item is either in the newest observation or unread.
    if (gone.empty()) {
        out += "<p class=\"note\">これまでに見た商品は、すべて最新の価格ログにあります。</p>\n";
    } else {
        out +=
            "<p class=\"note\">以前の価格ログにあり、最新の価格ログにない商品です（売れたか、"
            "取り下げたもの）。</p>\n";
        out +=
            "<table class=\"items gone\">\n<thead><tr><th>商品</th>"
            "<th class=\"num\">最後の価格</th><th class=\"sorted\">最後に見た日時</th>"
            "<th class=\"num\">最初の価格</th><th class=\"num\">出品日数</th>"
            "<th>価格の推移</th></tr></thead>\n<tbody>\n";
        for (const Item* item : gone) {
            const LogName& last = obs[item->lastSeen()].time;
            out += "<tr class=\"item gone\">";
            out += td("商品", "item", itemCell(*item));
            out += td("最後の価格", "num", yen(item->lastPrice()));
            out += td("最後に見た日時", "", timeOf(last));
            out += td("最初の価格", "num", yen(item->firstPrice()));
            // Days listed run from the first to the last observation that showed the item.
            out += td("出品日数", "num",
                      std::to_string(last.days() - obs[item->firstSeen()].time.days()));
            out += td("価格の推移", "", sparkline(*item, sparkAxis));
            out += "</tr>\n";
        }
        out += "</tbody>\n</table>\n";
    }
    out += "</section>\n</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace zelkora::report
