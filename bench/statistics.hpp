// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

[[nodiscard]] double median(std::vector<double> values);
// The median of the ratios, round by round.
[[nodiscard]] double median_ratio(std::vector<double> const& top,
                                  std::vector<double> const& bottom);
// The value below which this fraction of the values lie.
[[nodiscard]] double percentile(std::vector<double> values, double fraction);
