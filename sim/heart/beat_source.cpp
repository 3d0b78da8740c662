// SPDX-License-Identifier: MIT
#include "heart/beat_source.hpp"

#include <tuple>
#include <utility>

beat_source::beat_source(std::function<train_step()> next_step) : next_step_(std::move(next_step))
{
    train_step first = next_step_();
    // Steps before the first beat are dropped with their time. Only a beat ends this loop, hence
    // the condition on the train.
    while (first.what != train_step::kind::beat)
        first = next_step_();
    latest_interval_ms_ = first.ms;
    std::ignore = entry_.enter_interval(latest_interval_ms_, 0);
    take_coming();
}

void beat_source::take_coming()
{
    coming_ = next_step_();
    if (coming_.what == train_step::kind::gap) {
        gap_ = coming_.during;
        // The gap starts where the latest step ended: at 100 s, a silence shows from 105 s, any
        // other state from 100 s.
        gap_shows_s_ = latest_end_s_
                       + (coming_.during == reading::state::silent ? beat_entry::gap_after_s : 0);
        // Broken here because the entry itself sees only gaps of more than 5 s, as no cause is
        // told to it.
        entry_.break_run();
    }
}

void beat_source::advance_to(double elapsed_s)
{
    // A late call catches up step by step, and each beat enters with its own end, not with
    // `elapsed_s`.
    while (latest_end_s_ + coming_.ms / 1000 <= elapsed_s) {
        latest_end_s_ += coming_.ms / 1000;
        switch (coming_.what) {
        case train_step::kind::beat:
            latest_interval_ms_ = coming_.ms;
            latest_beat_s_ = latest_end_s_;
            gap_.reset();
            std::ignore = entry_.enter_interval(latest_interval_ms_, latest_end_s_);
            break;
        case train_step::kind::refused:
            entry_.break_run();
            break;
        case train_step::kind::gap:
            break;
        }
        take_coming();
    }
    gap_shown_ = gap_ && elapsed_s >= gap_shows_s_;
}

std::optional<double> beat_source::next_change_s() const
{
    double const step_ends_s = latest_end_s_ + coming_.ms / 1000;
    // A silence from 100 s to 120 s changes the reading twice, at 105 s and at 120 s. One of 3 s
    // is over before it would show, so only its end is given.
    if (gap_ && !gap_shown_ && gap_shows_s_ < step_ends_s)
        return gap_shows_s_;
    return step_ends_s;
}

reading beat_source::reading_at(double elapsed_s)
{
    advance_to(elapsed_s);
    reading now;
    now.age_s = elapsed_s - latest_beat_s_;
    if (gap_ && elapsed_s >= gap_shows_s_) {
        now.now = *gap_;
        return now;
    }
    now.now = reading::state::measuring;
    now.bpm = 60000 / latest_interval_ms_;
    now.rr_ms = latest_interval_ms_;
    now.rmssd_ms = entry_.rmssd_ms();
    return now;
}
