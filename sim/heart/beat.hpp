// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

// A beat as it enters the heart: when it ended, on the service's clock, and
// what it tells.
struct beat {
    double at_s = 0;
    // Where the source gives it; a strap may give the rate alone.
    std::optional<double> rr_ms;
    double bpm = 0;
    // Of the minute up to this beat, once it holds enough beats.
    std::optional<double> rmssd_ms;
};

// Whoever takes each beat as it enters, beside the reading.
class beat_listener {
public:
    virtual void on_beat(beat const& entered) = 0;

protected:
    beat_listener() = default;
    beat_listener(beat_listener const&) = default;
    beat_listener& operator=(beat_listener const&) = default;
    ~beat_listener() = default;
};
