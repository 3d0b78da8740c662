// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat_entry.hpp"
#include "heart/beat_train.hpp"
#include "heart/heart.hpp"

#include <functional>
#include <optional>

// The heart's beats on the service's clock. Steps are taken from the train
// in order as their times pass, whoever asks and however often: one heart
// for every client. The first beat ends as serving begins. A gap of a
// recording is played as it was served: the latest reading for the 5 s a
// reading lasts if the gap is a silence, else at once, its state until the
// next beat, and the variability afresh after it.
class beat_source : public heart {
public:
    // The train must give a beat among its first steps.
    explicit beat_source(std::function<train_step()> next_step);

    // Takes every step that has ended by `elapsed_s` seconds after serving
    // began; times must not go back.
    void advance_to(double elapsed_s) override;
    // The reading at that time, as a chest strap gives it: the rate of the
    // latest complete beat, in beats per minute, and its interval.
    [[nodiscard]] reading reading_at(double elapsed_s) override;
    void listen(beat_listener& listener) override { entry_.listen(listener); }
    [[nodiscard]] std::optional<double> next_change_s() const override;

private:
    void take_coming();

    std::function<train_step()> next_step_;
    double latest_interval_ms_ = 0;
    // When the latest step and the latest beat ended.
    double latest_end_s_ = 0;
    double latest_beat_s_ = 0;
    train_step coming_;
    // The state of the gap begun and not yet ended by a beat, and when it
    // shows.
    std::optional<reading::state> gap_;
    double gap_shows_s_ = 0;
    bool gap_shown_ = false;
    beat_entry entry_;
};
