// SPDX-License-Identifier: MIT
#include "statistics.hpp"

#include <algorithm>
#include <functional>

// Picks order statistics by partly sorting a copy, so the caller's order stays. No function here
// takes an empty sample. An even count gives the upper middle: index 2 of 4.
double median(std::vector<double> values)
{
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double median_ratio(std::vector<double> const& top, std::vector<double> const& bottom)
{
    std::vector<double> ratios(top.size());
    std::transform(top.begin(), top.end(), bottom.begin(), ratios.begin(), std::divides<>());
    return median(ratios);
}

double percentile(std::vector<double> values, double fraction)
{
    // The position is cut down, not interpolated: 0.9 of 10 values gives 8.1, so index 8.
    auto const at =
        values.begin()
        + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}
