// SPDX-License-Identifier: MIT
#include "heart/beat_entry.hpp"

#include "heart/rr_interval.hpp"

#include <utility>

bool beat_entry::enter_interval(double ms, double at_s)
{
    // A refused interval keeps the time too, so that no gap is seen where
    // it was.
    double const began_s = at_s - ms / 1000;
    // The distance is from the end of the latest interval to the start of this one. With the
    // latest ended at 10 s, an 800 ms interval ending at 16 s began at 15.2 s, 5.2 s later, so
    // there is a gap. Once a cause was told, any distance above zero counts.
    bool const gap =
        latest_at_s_
        && (began_s - *latest_at_s_ > gap_after_s || (cause_ && began_s > *latest_at_s_));
    if (gap) {
        variability_.break_run();
        if (recorder_ != nullptr)
            recorder_->record_gap(*latest_at_s_, began_s, cause_.value_or(silence_));
    }
    latest_at_s_ = at_s;
    if (!rr_interval::plausible_ms(ms)) {
        variability_.break_run();
        if (recorder_ != nullptr)
            recorder_->record_refused(ms);
        return false;
    }
    // Reached by a plausible interval alone: after a refused one the cause still stands and names
    // the next gap too.
    cause_.reset();
    variability_.add(ms);
    if (recorder_ != nullptr)
        recorder_->record(ms, at_s);
    tell({.at_s = at_s, .rr_ms = ms, .bpm = 60000 / ms, .rmssd_ms = variability_.rmssd_ms()});
    return true;
}

void beat_entry::enter_rate(double bpm, double at_s)
{
    tell({.at_s = at_s, .rr_ms = std::nullopt, .bpm = bpm, .rmssd_ms = variability_.rmssd_ms()});
}

void beat_entry::tell_source(std::string const& words)
{
    if (recorder_ != nullptr)
        recorder_->record_source(words);
}

void beat_entry::finish(double at_s)
{
    if (recorder_ == nullptr)
        return;
    // No beat bounds this gap, so it runs to the stop, and goes first to keep the lines in order
    // of time.
    if (latest_at_s_ && at_s - *latest_at_s_ > gap_after_s)
        recorder_->record_gap(*latest_at_s_, at_s, cause_.value_or(silence_));
    recorder_->record_stop(at_s);
}

void beat_entry::tell(beat const& entered)
{
    for (beat_listener* const listener : listeners_)
        listener->on_beat(entered);
}
