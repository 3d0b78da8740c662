// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/rr_window.hpp"

#include <optional>
#include <string_view>
#include <vector>

// The one place where a source's beats enter the heart: the rule for an RR
// interval is kept here, and each beat taken goes on to the variability,
// the recorder and whoever listens. Beats further apart than `gap_after_s`,
// from the end of one to the start of the next, have a gap between them,
// as have any two between which the source told why the beats stopped: it
// is recorded with its cause, and no difference of the variability is
// taken across it, nor across an interval refused.
class beat_entry {
public:
    // As a reading is silent 5 s after the latest beat.
    static constexpr double gap_after_s = 5;

    // Each interval taken goes to `recorder`, if there is one, which must
    // outlive the entry; `silence` is what a gap with no other cause is
    // called: "silent" for a strap, "quiet" for a stream.
    explicit beat_entry(beat_recorder* recorder = nullptr, std::string_view silence = "silent")
        : recorder_(recorder), silence_(silence)
    {
    }

    // Takes an interval that ended at `at_s`; one that no heart gives is
    // refused, taking nothing.
    [[nodiscard]] bool enter_interval(double ms, double at_s);
    // A rate measured without its interval, as some straps give it.
    void enter_rate(double bpm, double at_s);
    // Takes, for the variability alone, an interval that passed the rule
    // and that nobody needs beat by beat: a backlog read at once.
    void count_interval(double ms) { variability_.add(ms); }
    // A replayed gap: the beats go on afresh after it.
    void break_run() { variability_.break_run(); }
    // Why the beats stop from now on, until the next: "away", "no-contact".
    void tell_cause(std::string_view cause) { cause_ = cause; }
    // What the recording calls the source, once it is known.
    void tell_source(std::string const& words);
    // Serving stopped at `at_s`: a gap still open is recorded, and the stop.
    void finish(double at_s);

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
    std::string_view silence_;
    std::optional<std::string_view> cause_;
    std::vector<beat_listener*> listeners_;
    rr_window variability_;
    // When the latest interval taken ended.
    std::optional<double> latest_at_s_;
};
