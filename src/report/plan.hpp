// The way ahead of a listed item: how many more runs of the tool take its price to its floor at
// its rule, and the prices on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/rules.hpp"

namespace zelkora::report {

struct PlanPoint {
    std::int64_t run;  // 0 for the price now, 1 after the next run, ...
    std::int64_t price;
};

struct Plan {
    // Runs until the price is at the floor; 0 for a price at or below it (the tool keeps a price
    // below the floor as it is) and for an item whose rule says skip.
    std::int64_t runs = 0;
    // From (0, price now) to (runs, floor), at most `maxPoints` points, always with both ends;
    // just the price now when there is no way to go.
    std::vector<PlanPoint> path;
};

// The plan for an item listed at `price` under `rule`, the discount rule applied run by run.
Plan planToFloor(std::int64_t price, const config::Rule& rule, std::size_t maxPoints = 40);

}  // namespace zelkora::report
