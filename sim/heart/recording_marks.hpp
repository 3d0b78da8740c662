// SPDX-License-Identifier: MIT
#pragma once

#include "heart/reading.hpp"

#include <optional>
#include <string_view>

// The comment lines of a recording that say what happened besides its
// beats, as the recorder writes them (hb_sim(1) has their grammar). Any
// other comment, or one malformed, is no mark.
struct recording_mark {
    enum class kind {
        // "# gap UTC SECONDS CAUSE": no beat for that long.
        gap,
        // "# refused MS": an interval no heart gives; its time passed.
        refused,
        // "# stopped UTC": the service stopped.
        stopped,
        // "# RR intervals in ms from SOURCE, started UTC": a session began.
        started,
    };
    kind what = kind::gap;
    // The gap's or the refused interval's length.
    double ms = 0;
    // What a reading showed during the gap.
    reading::state during = reading::state::silent;
    // The time it names, in seconds since 1970, where it names one.
    std::optional<double> at_s = std::nullopt;
};

// The longest gap a replay plays, and the longest interval that a refusal
// can stand for (a strap's 16 bits of 1/1024 s).
inline constexpr double longest_gap_s = 86400;
inline constexpr double longest_refused_ms = 65535;

[[nodiscard]] std::optional<recording_mark> parse_mark(std::string_view line);
// "2027-01-04T12:00:00.000Z" or "2027-01-04T12:00:00Z", in seconds since 1970.
[[nodiscard]] std::optional<double> parse_utc(std::string_view text);
