// The charts of the report's HTML page, drawn as inline SVG: the shop's line charts and each
// item's sparkline, with its planned way to the floor when the page shows one.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report/html_parts.hpp"
#include "report/output.hpp"
#include "report/plan.hpp"

namespace zelkora::report {

namespace {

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

}  // namespace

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
           fixed1(H) + "\" role=\"img\" aria-label=\"" + std::string(label) +
           "、最新の価格ログで " + valueText(obs.back().*field) + "\">";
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
std::string sparkline(const Item& item, const TimeAxis& xs, const PlanDraw* ahead) {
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
        "<svg class=\"spark\" viewBox=\"0 0 120 28\" role=\"img\" aria-label=\"価格 " +
        std::to_string(item.prices.size()) + " 件: " + yen(item.firstPrice()) + " → " +
        yen(item.lastPrice()) +
        (planned
             ? "、下限 " + yen(ahead->floor) + " まであと " + groupDigits(ahead->plan.runs) + " 回"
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

}  // namespace zelkora::report
