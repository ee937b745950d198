// The HTML page of the report: one self-contained file, inline CSS and SVG, no script, readable on
// a phone (the tables turn into cards on narrow screens).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report/output.hpp"
#include "report/plan.hpp"

namespace zelkora::report {

namespace {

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

// Only on pages whose newest price log is too old.
constexpr std::string_view kStaleStyle = R"css(
.warning{background:#fdecea;color:#7f1d1d;border:1px solid #f3c1bd;border-left:4px solid #b91c1c;
border-radius:8px;padding:10px 14px;margin:10px 0}
.warning strong{display:block;font-size:1.05rem;margin-bottom:2px}
)css";

// The planned path drawn right of the price history: the history keeps [3, kPlanX0] of the
// sparkline and the plan gets [kPlanX0, 117]. Plans of up to kPlanRuns runs share one scale; a
// longer one is pressed into the whole width.
constexpr double kPlanX0 = 84, kPlanX1 = 117;
constexpr std::int64_t kPlanRuns = 24;

struct PlanDraw {
    const Plan& plan;
    std::int64_t floor;
    std::int64_t runsShown;  // the runs that the plan width stands for
};

std::string yen(std::int64_t v) {
    return v < 0 ? "-¥" + groupDigits(v).substr(1) : "¥" + groupDigits(v);
}

std::string fixed1(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string dateOf(const LogName& t) {
    return t.iso().substr(0, 10);
}
std::string dateTimeOf(const LogName& t) {
    std::string s = t.iso();
    s[10] = ' ';
    return s.substr(0, 16);
}

// Maps the observations' times onto [x0, x1]. Files of one second, or a history of one second,
// fall back to their order so that every point has its place.
class TimeAxis {
  public:
    TimeAxis(const std::vector<Observation>& obs, double x0, double x1) : x0_(x0), x1_(x1) {
        if (obs.empty()) return;
        t0_ = obs.front().time.seconds();
        span_ = obs.back().time.seconds() - t0_;
        count_ = obs.size();
        times_.reserve(obs.size());
        for (const auto& o : obs) times_.push_back(o.time.seconds());
    }
    double x(std::uint32_t index) const {
        if (count_ <= 1) return (x0_ + x1_) / 2;
        const double f = span_ > 0 ? static_cast<double>(times_[index] - t0_) / span_
                                   : static_cast<double>(index) / (count_ - 1);
        return x0_ + f * (x1_ - x0_);
    }

  private:
    double x0_, x1_;
    std::int64_t t0_ = 0, span_ = 0;
    std::size_t count_ = 0;
    std::vector<std::int64_t> times_;
};

// Maps [lo, hi] onto [y1, y0] (SVG's y grows downwards); a flat range sits in the middle.
struct ValueAxis {
    double lo, hi, y0, y1;
    double y(double v) const {
        if (hi <= lo) return (y0 + y1) / 2;
        return y1 - (v - lo) / (hi - lo) * (y1 - y0);
    }
};

void appendPoint(std::string& out, double x, double y) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, y);
    out.append(buf, static_cast<std::size_t>(n));
}

// The shop over time: one point per observation, with the lowest and highest values and the
// first and last dates as labels.
std::string lineChart(std::string_view id, std::string_view label, const History& history,
                      std::int64_t Observation::*field, bool asYen) {
    constexpr double W = 420, H = 164, left = 94, right = 410, top = 12, bottom = 128;
    const auto& obs = history.observations();
    std::int64_t lo = obs.front().*field, hi = lo;
    for (const auto& o : obs) lo = std::min(lo, o.*field), hi = std::max(hi, o.*field);
    const TimeAxis xs(obs, left, right);
    const ValueAxis ys{static_cast<double>(lo), static_cast<double>(hi), top, bottom};
    auto valueText = [&](std::int64_t v) { return asYen ? yen(v) : groupDigits(v); };

    std::string out;
    out.reserve(obs.size() * 24 + 1024);
    out += "<figure><figcaption>" + std::string(label) + "</figcaption>";
    out += "<svg class=\"chart\" id=\"" + std::string(id) + "\" viewBox=\"0 0 " + fixed1(W) + " " +
           fixed1(H) + "\" role=\"img\" aria-label=\"" + std::string(label) + ", " +
           valueText(obs.back().*field) + " in the newest price log\">";
    // Grid lines and labels at the highest and the lowest value.
    for (const std::int64_t v : {hi, lo}) {
        const double y = ys.y(static_cast<double>(v));
        out += "<line class=\"grid\" x1=\"" + fixed1(left) + "\" x2=\"" + fixed1(right) +
               "\" y1=\"" + fixed1(y) + "\" y2=\"" + fixed1(y) + "\"/>";
        out += "<text x=\"" + fixed1(left - 6) + "\" y=\"" + fixed1(y + 4) +
               "\" text-anchor=\"end\">" + valueText(v) + "</text>";
        if (lo == hi) break;
    }
    // The first and the last time: dates, or dates and times for a history of a day or two.
    const bool withTimes = obs.back().time.days() - obs.front().time.days() < 2;
    auto when = [&](const LogName& t) { return withTimes ? dateTimeOf(t) : dateOf(t); };
    out += "<text x=\"" + fixed1(left) + "\" y=\"" + fixed1(H - 10) + "\">" +
           when(obs.front().time) + "</text>";
    if (obs.size() > 1)
        out += "<text x=\"" + fixed1(right) + "\" y=\"" + fixed1(H - 10) +
               "\" text-anchor=\"end\">" + when(obs.back().time) + "</text>";
    out += "<polyline class=\"series\" points=\"";
    for (std::uint32_t i = 0; i < obs.size(); ++i)
        appendPoint(out, xs.x(i), ys.y(static_cast<double>(obs[i].*field)));
    out.back() = '"';
    out += "/>";
    // Dots while they stay apart; a long history is a line alone.
    if (obs.size() <= 60) {
        for (std::uint32_t i = 0; i < obs.size(); ++i)
            out += "<circle class=\"dot\" r=\"2.5\" cx=\"" + fixed1(xs.x(i)) + "\" cy=\"" +
                   fixed1(ys.y(static_cast<double>(obs[i].*field))) + "\"/>";
    }
    out += "</svg></figure>";
    return out;
}

// An item's price over time, on the same time axis as every other item. One point per
// observation; beyond one observation per pixel column, each column keeps its lowest and highest
// price, in time order.
std::string sparkline(const Item& item, const TimeAxis& xs, const PlanDraw* ahead = nullptr) {
    constexpr double W = 120, H = 28, pad = 3;
    std::int64_t lo = item.prices.front().price, hi = lo;
    for (const auto& p : item.prices) lo = std::min(lo, p.price), hi = std::max(hi, p.price);
    const bool planned = ahead && ahead->plan.runs > 0;
    if (planned) lo = std::min(lo, ahead->floor);
    const ValueAxis ys{static_cast<double>(lo), static_cast<double>(hi), pad, H - pad};

    std::vector<const PricePoint*> kept;
    if (item.prices.size() <= static_cast<std::size_t>(W)) {
        for (const auto& p : item.prices) kept.push_back(&p);
    } else {
        kept.reserve(2 * static_cast<std::size_t>(W) + 2);
        for (std::size_t i = 0; i < item.prices.size();) {
            const int column = static_cast<int>(xs.x(item.prices[i].observation));
            const PricePoint *low = &item.prices[i], *high = low;
            std::size_t j = i + 1;
            for (; j < item.prices.size() &&
                   static_cast<int>(xs.x(item.prices[j].observation)) == column;
                 ++j) {
                if (item.prices[j].price < low->price) low = &item.prices[j];
                if (item.prices[j].price > high->price) high = &item.prices[j];
            }
            if (low == high) {
                kept.push_back(low);
            } else {
                kept.push_back(low < high ? low : high);
                kept.push_back(low < high ? high : low);
            }
            i = j;
        }
    }
    std::string out =
        "<svg class=\"spark\" viewBox=\"0 0 120 28\" role=\"img\" aria-label=\"" +
        std::to_string(item.prices.size()) + " prices from " + yen(item.firstPrice()) + " to " +
        yen(item.lastPrice()) +
        (planned ? ", " + groupDigits(ahead->plan.runs) + " more runs to " + yen(ahead->floor)
                 : std::string()) +
        "\">";
    out += "<polyline points=\"";
    for (const PricePoint* p : kept)
        appendPoint(out, xs.x(p->observation), ys.y(static_cast<double>(p->price)));
    out.back() = '"';
    out += "/>";
    const PricePoint& last = item.prices.back();
    if (planned) {
        const Plan& plan = ahead->plan;
        const double scale = static_cast<double>(std::max(plan.runs, ahead->runsShown));
        auto x = [&](std::int64_t run) {
            return kPlanX0 + static_cast<double>(run) / scale * (kPlanX1 - kPlanX0);
        };
        out += "<polyline class=\"plan\" points=\"";
        for (const PlanPoint& p : plan.path)
            appendPoint(out, x(p.run), ys.y(static_cast<double>(p.price)));
        out.back() = '"';
        out += "/>";
        out += "<circle class=\"planend\" r=\"1.8\" cx=\"" + fixed1(x(plan.runs)) + "\" cy=\"" +
               fixed1(ys.y(static_cast<double>(ahead->floor))) + "\"/>";
    }
    out += "<circle r=\"2.2\" cx=\"" + fixed1(xs.x(last.observation)) + "\" cy=\"" +
           fixed1(ys.y(static_cast<double>(last.price))) + "\"/></svg>";
    return out;
}

// "¥200 · 4.0%" for a drop; a rise shows with "+" and its own colour.
std::string dropCell(const Item& item) {
    const std::int64_t drop = item.firstPrice() - item.lastPrice();
    const std::int64_t size = drop < 0 ? -drop : drop;
    std::string text = (drop < 0 ? "+" : "") + yen(size);
    if (item.firstPrice() > 0)
        text += " · " + std::string(drop < 0 ? "+" : "") +
                fixed1(100.0 * static_cast<double>(size) / static_cast<double>(item.firstPrice())) +
                "%";
    return drop < 0 ? "<span class=\"up\">" + text + "</span>" : text;
}

std::string td(std::string_view label, std::string_view cls, const std::string& content) {
    std::string out = "<td data-label=\"" + std::string(label) + "\"";
    if (!cls.empty()) out += " class=\"" + std::string(cls) + "\"";
    return out + ">" + content + "</td>";
}

std::string sourceName(config::RuleSource source) {
    switch (source) {
        case config::RuleSource::ItemRow:
            return "item row";
        case config::RuleSource::StarRow:
            return "* row";
        case config::RuleSource::Defaults:
            break;
    }
    return "default";
}

std::string stepText(const config::Step& step) {
    return step.kind == config::Step::Kind::Yen ? yen(step.value) : step.text();
}

std::string withSource(const std::string& value, config::RuleSource source) {
    return "<span>" + value + "<span class=\"src\">" + htmlText(sourceName(source)) +
           "</span></span>";
}

// The warning at the top of a page whose newest price log is more than two days old.
std::string staleWarning(const StaleLogs& stale) {
    return "<p class=\"warning\" id=\"stale-logs\" role=\"alert\"><strong>No new price log for " +
           std::to_string(stale.days) + " days.</strong> The newest is from " +
           dateTimeOf(stale.newest) +
           ": the daily runs have stopped making price logs (not signed in, the browser could not "
           "start, or the timer is off). Run zelkora-discount by hand to see why.</p>\n";
}

std::string itemCell(const Item& item) {
    return "<span class=\"name\" lang=\"ja\">" + htmlText(item.name) +
           "</span><span class=\"id\">" + htmlText(item.id) + "</span>";
}

}  // namespace

std::string renderHtml(const History& history, const PageInfo& info) {
    const auto& obs = history.observations();
    const auto& items = history.items();
    std::string out;
    out.reserve(4096 + items.size() * 1800 + obs.size() * 40);
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Zelkora price report</title>\n<style>";
    out += kStyle;
    const auto& rules = info.pricing.rules;
    if (rules) out += kPlanStyle;
    const auto stale = info.now ? staleLogs(history, *info.now) : std::nullopt;
    if (stale) out += kStaleStyle;
    out += "</style>\n</head>\n<body>\n<main>\n<h1>Price history</h1>\n";
    if (stale) out += staleWarning(*stale);

    const auto& newestLog = history.newestLog();
    if (obs.empty()) {
        out += "<p class=\"meta\">" + htmlText(info.folder) + " · made " +
               htmlText(info.generatedAt) + "</p>\n";
        out += "<p class=\"empty\" id=\"no-logs\">There is no price log file" +
               std::string(newestLog ? " with a price line" : "") + " in " + htmlText(info.folder) +
               " yet" +
               (newestLog ? " (the newest price log is from " + dateTimeOf(*newestLog) + ")"
                          : std::string()) +
               ". Each run of zelkora-discount writes two there; run the report again "
               "after a run.</p>\n</main>\n</body>\n</html>\n";
        return out;
    }

    std::int64_t floorCount = 0;
    std::vector<const Item*> gone;
    for (const Item& item : items) {
        const Status s = history.status(item, info.pricing.ruleFor(item.id).floor);
        if (s == Status::AtFloor) ++floorCount;
        if (s == Status::Gone) gone.push_back(&item);
    }
    // The most recently gone first.
    std::stable_sort(gone.begin(), gone.end(),
                     [](const Item* a, const Item* b) { return a->lastSeen() > b->lastSeen(); });
    const Observation& newest = obs.back();

    out +=
        "<p class=\"meta\">" + std::to_string(obs.size()) + " price log file" +
        (obs.size() == 1 ? "" : "s") + " in " + htmlText(info.folder) + ", " +
        dateTimeOf(obs.front().time) + " to " + dateTimeOf(newest.time) +
        // Newer files without a price line: their time is when a run last wrote a price log.
        (newest.time < *newestLog
             ? " · newest price log " + dateTimeOf(*newestLog) + " (no price line)"
             : std::string()) +
        (rules ? " · rules " + htmlText(rules->file()) : " · floor " + yen(info.pricing.minPrice)) +
        " · made " + htmlText(info.generatedAt) + "</p>\n";
    out += "<div class=\"cards\">";
    out += "<div class=\"card\"><span>Listed now</span><b id=\"listed-now\">" +
           groupDigits(newest.listed) + "</b></div>";
    out += "<div class=\"card\"><span>Asking in all</span><b id=\"total-now\">" +
           yen(newest.totalPrice) + "</b></div>";
    out += std::string("<div class=\"card\"><span>At or below ") +
           (rules ? "their floor" : "the floor") + "</span><b>" + groupDigits(floorCount) +
           "</b></div>";
    out += "<div class=\"card\"><span>Gone</span><b>" + std::to_string(gone.size()) + "</b></div>";
    out += "</div>\n";

    out += "<section id=\"shop\">\n<h2>The shop over time</h2>\n<div class=\"charts\">";
    out += lineChart("chart-count", "Listed items", history, &Observation::listed, false);
    out += lineChart("chart-total", "Total asking price", history, &Observation::totalPrice, true);
    out +=
        "</div>\n<p class=\"note\">One point per price log file; each run writes one before "
        "and one after its discount.</p>\n</section>\n";

    const TimeAxis sparkAxis(obs, 3, 117);
    // With rules, each listed item's rule and its plan: the history makes room for the way ahead.
    const TimeAxis listedAxis(obs, 3, rules ? kPlanX0 : 117);
    std::vector<Plan> plans;
    std::int64_t runsShown = 1;
    if (rules) {
        for (const std::uint32_t index : history.newest()) {
            const Item& item = items[index];
            plans.push_back(planToFloor(item.lastPrice(), info.pricing.ruleFor(item.id)));
            runsShown = std::max(runsShown, std::min(plans.back().runs, kPlanRuns));
        }
    }
    out += "<section id=\"listed\">\n<h2>Listed items (" + groupDigits(newest.listed) + ")</h2>\n";
    out +=
        "<table class=\"items\">\n<thead><tr><th>Item</th>"
        "<th class=\"num\">First price</th><th class=\"num\">Latest price</th>"
        "<th class=\"num\">Drop</th><th class=\"num\">Days listed</th><th>Status</th>";
    if (rules)
        out +=
            "<th class=\"num\">Floor</th><th class=\"num\">Step</th>"
            "<th class=\"num\">Runs to floor</th>";
    out += "<th>Price history</th></tr></thead>\n<tbody>\n";
    for (std::size_t row = 0; row < history.newest().size(); ++row) {
        const Item& item = items[history.newest()[row]];
        const config::Rule rule = info.pricing.ruleFor(item.id);
        const Status s = history.status(item, rule.floor);
        const auto days = newest.time.days() - obs[item.firstSeen()].time.days();
        out += "<tr class=\"item " + std::string(statusName(s)) + "\">";
        out += td("Item", "item", itemCell(item));
        out += td("First price", "num", yen(item.firstPrice()));
        out += td("Latest price", "num", yen(item.lastPrice()));
        out += td("Drop", "num", dropCell(item));
        out += td("Days listed", "num", std::to_string(days));
        out += td("Status", "",
                  "<span class=\"badge " + std::string(statusName(s)) + "\">" +
                      (s == Status::AtFloor ? "at floor" : "listed") + "</span>");
        if (!rules) {
            out += td("Price history", "", sparkline(item, sparkAxis));
            out += "</tr>\n";
            continue;
        }
        const Plan& plan = plans[row];
        out += td("Floor", "num", withSource(yen(rule.floor), rule.floorFrom));
        out += td("Step", "num", withSource(stepText(rule.step), rule.stepFrom));
        out += td("Runs to floor", "num runs",
                  rule.step.isSkip() ? std::string("never (skip)") : groupDigits(plan.runs));
        const PlanDraw ahead{plan, rule.floor, runsShown};
        out += td("Price history", "", sparkline(item, listedAxis, &ahead));
        out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n</section>\n";

    out += "<section id=\"gone\">\n<h2>Gone (" + std::to_string(gone.size()) + ")</h2>\n";
    if (gone.empty()) {
        out += "<p class=\"note\">Every item seen so far is in the newest price log.</p>\n";
    } else {
        out +=
            "<p class=\"note\">Seen in earlier price logs but not in the newest one: sold or "
            "withdrawn.</p>\n";
        out +=
            "<table class=\"items gone\">\n<thead><tr><th>Item</th>"
            "<th class=\"num\">Last price</th><th class=\"sorted\">Last seen</th>"
            "<th class=\"num\">First price</th><th class=\"num\">Days listed</th>"
            "<th>Price history</th></tr></thead>\n<tbody>\n";
        for (const Item* item : gone) {
            const LogName& last = obs[item->lastSeen()].time;
            out += "<tr class=\"item gone\">";
            out += td("Item", "item", itemCell(*item));
            out += td("Last price", "num", yen(item->lastPrice()));
            out += td("Last seen", "",
                      "<time datetime=\"" + last.iso() + "\">" + dateTimeOf(last) + "</time>");
            out += td("First price", "num", yen(item->firstPrice()));
            out += td("Days listed", "num",
                      std::to_string(last.days() - obs[item->firstSeen()].time.days()));
            out += td("Price history", "", sparkline(*item, sparkAxis));
            out += "</tr>\n";
        }
        out += "</tbody>\n</table>\n";
    }
    out += "</section>\n</main>\n</body>\n</html>\n";
    return out;
}

}  // namespace zelkora::report
