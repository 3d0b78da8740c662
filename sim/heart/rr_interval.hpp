// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"

#include <cmath>
#include <cstddef>
#include <string>

// The one rule for an RR interval, kept where every source's beats enter
// (beat_entry) and by the recordings read: which values a heart can give,
// how milliseconds and seconds are told apart, and how an interval is
// written.
namespace rr_interval {

// A resting or racing adult heart, as chest straps report it.
inline constexpr double lowest_bpm = 30;
inline constexpr double highest_bpm = 220;
// The intervals of those rates in whole milliseconds: 60000 / 220 rounds up
// to 273, 60000 / 30 is 2000.
inline constexpr double shortest_ms = 273;
inline constexpr double longest_ms = 2000;
// No interval in milliseconds is this short, none in seconds this long.
inline constexpr double seconds_below = 10;

[[nodiscard]] constexpr bool plausible_ms(double ms)
{
    return ms >= shortest_ms && ms <= longest_ms;
}
[[nodiscard]] constexpr bool plausible_bpm(double bpm)
{
    return bpm >= lowest_bpm && bpm <= highest_bpm;
}
// Whether a value is in seconds: for a recording, when all its values are;
// for a stream, line by line.
[[nodiscard]] constexpr bool reads_as_seconds(double value)
{
    return value < seconds_below;
}
[[nodiscard]] constexpr double in_ms(double value, bool in_seconds)
{
    return in_seconds ? value * 1000 : value;
}
// An interval as a recording writes it: whole milliseconds, rounded.
[[nodiscard]] inline long rounded_ms(double ms)
{
    return std::lround(ms);
}
// The bounds in words: "273 to 2000 ms", "30 to 220 bpm".
[[nodiscard]] std::string kept_range();
[[nodiscard]] std::string kept_rates();

// Values that a source skipped as implausible, counted and told in one
// notice as soon as the notices allow: "NAME: skipped 3 RR intervals
// outside 273 to 2000 ms".
class skipped {
public:
    // `source` names the source ("rr.log"), `one` and `many` what it skips
    // ("RR interval", "RR intervals"), `outside` the bounds in words.
    skipped(std::string source, char const* one, char const* many, std::string outside);

    void count(notices& log);
    // Tells what is counted and not yet told, if the notices allow it now.
    void tell(notices& log);

private:
    std::string source_;
    char const* one_;
    char const* many_;
    std::string outside_;
    std::size_t untold_ = 0;
};

} // namespace rr_interval
