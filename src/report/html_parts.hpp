// Inside the HTML page of the report: the texts of amounts and times that the page and its charts
// share (html.cpp), and the charts, inline SVG (html_charts.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/history.hpp"
#include "report/plan.hpp"

namespace zelkora::report {

// "¥1,234", "-¥50".
std::string yen(std::int64_t v);
// One decimal place: "12.5".
std::string fixed1(double v);
// "2024-05-01" and "2024-05-01 09:30" of a price log's time.
std::string dateOf(const LogName& t);
std::string dateTimeOf(const LogName& t);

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

// The shop over time: one point per observation, with the lowest and highest values and the
// first and last dates as labels.
std::string lineChart(std::string_view id, std::string_view label, const History& history,
                      std::int64_t Observation::*field, bool asYen);

// An item's price over time, on the same time axis as every other item, and with `ahead` the
// planned way to its floor drawn to the right.
std::string sparkline(const Item& item, const TimeAxis& xs, const PlanDraw* ahead = nullptr);

}  // namespace zelkora::report
