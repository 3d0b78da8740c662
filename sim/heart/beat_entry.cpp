// SPDX-License-Identifier: MIT
#include "heart/beat_entry.hpp"

#include "heart/rr_interval.hpp"

bool beat_entry::enter_interval(double ms, double at_s)
{
    if (!rr_interval::plausible_ms(ms))
        return false;
    variability_.add(ms);
    if (recorder_ != nullptr)
        recorder_->record(ms);
    tell({.at_s = at_s, .rr_ms = ms, .bpm = 60000 / ms, .rmssd_ms = variability_.rmssd_ms()});
    return true;
}

void beat_entry::enter_rate(double bpm, double at_s)
{
    tell({.at_s = at_s, .rr_ms = std::nullopt, .bpm = bpm, .rmssd_ms = variability_.rmssd_ms()});
}

void beat_entry::tell(beat const& entered)
{
    for (beat_listener* const listener : listeners_)
        listener->on_beat(entered);
}
