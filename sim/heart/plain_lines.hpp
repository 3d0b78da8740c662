// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Nearly every line of a stream is an RR interval alone in whole
// milliseconds, three or four digits: such lines are checked many at a
// time, with no branch per line, and need no more than counting.
struct plain_run {
    std::size_t lines = 0;
    // The last line's interval.
    unsigned latest_ms = 0;
};

// The run that `lines` is, if each of its lines is three or four digits of
// a plausible interval; none if any line is not. `lines` starts where a
// line does and ends with a newline.
[[nodiscard]] std::optional<plain_run> parse_plain_run(std::string_view lines);
