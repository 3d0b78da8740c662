// SPDX-License-Identifier: MIT
#include "heart/beat_source.hpp"

#include <tuple>
#include <utility>

beat_source::beat_source(std::function<double()> next_interval_ms)
    : next_interval_ms_(std::move(next_interval_ms)), latest_interval_ms_(next_interval_ms_()),
      coming_interval_ms_(next_interval_ms_())
{
    std::ignore = entry_.enter_interval(latest_interval_ms_, 0);
}

void beat_source::advance_to(double elapsed_s)
{
    while (latest_end_s_ + coming_interval_ms_ / 1000 <= elapsed_s) {
        latest_end_s_ += coming_interval_ms_ / 1000;
        latest_interval_ms_ = coming_interval_ms_;
        std::ignore = entry_.enter_interval(latest_interval_ms_, latest_end_s_);
        coming_interval_ms_ = next_interval_ms_();
    }
}

reading beat_source::reading_at(double elapsed_s)
{
    advance_to(elapsed_s);
    return {reading::state::measuring, 60000 / latest_interval_ms_, latest_interval_ms_,
            entry_.rmssd_ms(),         elapsed_s - latest_end_s_,   std::nullopt};
}
