// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat_entry.hpp"
#include "heart/heart.hpp"

#include <functional>

// The heart's beats on the service's clock. Beats are taken from the train
// in order as their times pass, whoever asks and however often: one heart
// for every client. The first beat ends as serving begins.
class beat_source : public heart {
public:
    explicit beat_source(std::function<double()> next_interval_ms);

    // Takes every beat that has ended by `elapsed_s` seconds after serving
    // began; times must not go back.
    void advance_to(double elapsed_s) override;
    // The reading at that time, as a chest strap gives it: the rate of the
    // latest complete beat, in beats per minute, and its interval.
    [[nodiscard]] reading reading_at(double elapsed_s) override;
    void listen(beat_listener& listener) override { entry_.listen(listener); }
    [[nodiscard]] std::optional<double> next_change_s() const override
    {
        return latest_end_s_ + coming_interval_ms_ / 1000;
    }

private:
    std::function<double()> next_interval_ms_;
    double latest_interval_ms_;
    double latest_end_s_ = 0;
    double coming_interval_ms_;
    beat_entry entry_;
};
