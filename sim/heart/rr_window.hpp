// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

// The RR intervals of the last minute of beats, counted back from the
// latest by their own durations, so that a backlog read at once counts as
// the minute it lasted, and their variability as strap apps show it: the
// root mean square of successive differences (RMSSD, as the Task Force of
// the ESC and NASPE defined it in 1996). Only the minute's tail is kept.
class rr_window {
public:
    // Adds an interval that passed the rule for RR intervals.
    void add(double interval_ms);
    // The next interval added follows no neighbour.
    void break_run() { broken_ = true; }
    // In milliseconds, once the minute holds enough intervals for it.
    [[nodiscard]] std::optional<double> rmssd_ms() const;

    static constexpr double span_ms = 60000;
    static constexpr std::size_t fewest_intervals = 20;

private:
    struct interval {
        double ms;
        // Whether it follows its neighbour before it, with no break between.
        bool follows;
    };
    std::deque<interval> intervals_;
    double span_taken_ms_ = 0;
    // Of the differences between neighbours in the window, and how many.
    double sum_of_squares_ = 0;
    std::size_t differences_ = 0;
    bool broken_ = false;
};
