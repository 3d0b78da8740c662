// SPDX-License-Identifier: MIT
#include "heart/rr_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

// Keeps a sliding minute of intervals with running sums, so that add needs no pass over the window
// and rmssd_ms only divides and takes a root.
void rr_window::add(double interval_ms)
{
    bool const follows = !intervals_.empty() && !broken_;
    broken_ = false;
    if (follows) {
        double const difference = interval_ms - intervals_.back().ms;
        sum_of_squares_ += difference * difference;
        ++differences_;
    }
    intervals_.push_back({interval_ms, follows});
    span_taken_ms_ += interval_ms;
    while (span_taken_ms_ - intervals_.front().ms >= span_ms) {
        double const oldest = intervals_.front().ms;
        intervals_.pop_front();
        span_taken_ms_ -= oldest;
        // The difference between the dropped interval and the new front leaves the sums, and the
        // front has no neighbour before it any more.
        if (std::exchange(intervals_.front().follows, false)) {
            double const difference = intervals_.front().ms - oldest;
            sum_of_squares_ -= difference * difference;
            --differences_;
        }
    }
}

std::optional<double> rr_window::rmssd_ms() const
{
    if (intervals_.size() < fewest_intervals || differences_ == 0)
        return std::nullopt;
    // Rounding can leave the running sum just below 0.
    double const mean_square = std::max(0.0, sum_of_squares_) / static_cast<double>(differences_);
    return std::sqrt(mean_square);
}
