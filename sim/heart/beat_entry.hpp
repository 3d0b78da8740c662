// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/rr_window.hpp"

#include <optional>
#include <vector>

// The one place where a source's beats enter the heart: the rule for an RR
// interval is kept here, and each beat taken goes on to the variability,
// the recorder and whoever listens.
class beat_entry {
public:
    // Each interval taken goes to `recorder`, if there is one, which must
    // outlive the entry.
    explicit beat_entry(beat_recorder* recorder = nullptr) : recorder_(recorder) {}

    // Takes an interval that ended at `at_s`; one that no heart gives is
    // refused, taking nothing.
    [[nodiscard]] bool enter_interval(double ms, double at_s);
    // A rate measured without its interval, as some straps give it.
    void enter_rate(double bpm, double at_s);
    // Takes, for the variability alone, an interval that passed the rule
    // and that nobody needs beat by beat: a backlog read at once.
    void count_interval(double ms) { variability_.add(ms); }

    void listen(beat_listener& listener) { listeners_.push_back(&listener); }
    // Whether a beat must enter on its own, or may be counted in a run.
    [[nodiscard]] bool wanted_one_by_one() const
    {
        return recorder_ != nullptr || !listeners_.empty();
    }
    [[nodiscard]] std::optional<double> rmssd_ms() const { return variability_.rmssd_ms(); }

private:
    void tell(beat const& entered);

    beat_recorder* recorder_;
    std::vector<beat_listener*> listeners_;
    rr_window variability_;
};
