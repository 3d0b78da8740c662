// SPDX-License-Identifier: MIT
#include "heart/rr_window.hpp"

#include <algorithm>
#include <cmath>

void rr_window::add(double interval_ms)
{
    if (!intervals_.empty()) {
        double const difference = interval_ms - intervals_.back();
        sum_of_squares_ += difference * difference;
    }
    intervals_.push_back(interval_ms);
    span_taken_ms_ += interval_ms;
    while (span_taken_ms_ - intervals_.front() >= span_ms) {
        double const oldest = intervals_.front();
        intervals_.pop_front();
        span_taken_ms_ -= oldest;
        double const difference = intervals_.front() - oldest;
        sum_of_squares_ -= difference * difference;
    }
}

std::optional<double> rr_window::rmssd_ms() const
{
    if (intervals_.size() < fewest_intervals)
        return std::nullopt;
    double const mean_square =
        std::max(0.0, sum_of_squares_) / static_cast<double>(intervals_.size() - 1);
    return std::sqrt(mean_square);
}
