#include "report/plan.hpp"

#include <algorithm>

namespace zelkora::report {

Plan planToFloor(std::int64_t price, const config::Rule& rule, std::size_t maxPoints) {
    Plan plan;
    plan.path.push_back({0, price});
    const std::int64_t floor = rule.floor;
    if (rule.step.isSkip() || price <= floor) return plan;
    if (maxPoints < 2) maxPoints = 2;

    // The prices of the runs while a run takes more than 1 yen off. From there on every run takes
    // exactly 1 yen (a fixed step, or a percentage that rounds to 1 yen on every lower price as
    // well), so the rest of the way is a straight line and needs no list.
    std::vector<std::int64_t> steep{price};
    std::int64_t p = price;
    if (rule.step.kind == config::Step::Kind::Percent) {
        while (p > floor && rule.step.amountFor(p) > 1) {
            p = config::nextPrice(p, floor, rule.step);
            steep.push_back(p);
        }
    }
    const std::int64_t steepRuns = static_cast<std::int64_t>(steep.size()) - 1;
    std::int64_t amount = rule.step.kind == config::Step::Kind::Yen ? rule.step.value : 1;
    // The runs left, rounded up; written so that a price near the 64-bit limit does not overflow.
    const std::int64_t left = p > floor ? p - floor : 0;
    const std::int64_t rest = left / amount + (left % amount != 0 ? 1 : 0);
    plan.runs = steepRuns + rest;

    auto priceAt = [&](std::int64_t run) {
        if (run <= steepRuns) return steep[static_cast<std::size_t>(run)];
        const std::int64_t lowered =
            (run - steepRuns) >= rest ? floor : p - (run - steepRuns) * amount;
        return lowered < floor ? floor : lowered;
    };
    const std::int64_t points =
        std::min<std::int64_t>(plan.runs + 1, static_cast<std::int64_t>(maxPoints));
    plan.path.clear();
    for (std::int64_t i = 0; i < points; ++i) {
        // Evenly spread runs, the first and the last among them (runs * i / (points - 1),
        // without overflowing).
        const std::int64_t parts = points - 1;
        const std::int64_t run =
            parts == 0 ? 0 : plan.runs / parts * i + plan.runs % parts * i / parts;
        plan.path.push_back({run, priceAt(run)});
    }
    return plan;
}

}  // namespace zelkora::report
