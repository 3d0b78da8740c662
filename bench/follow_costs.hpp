// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// What following a stream costs hb_sim against the least program that does
// the same, each measured in the current mount namespace, which must hold
// no channels yet; the yardsticks are built beside the benchmark.

struct paired_speeds {
    // Of hb_sim and of the yardstick, medians of the rounds.
    double simulator = 0;
    double yardstick = 0;
    // The median of hb_sim's speed over the yardstick's, round by round.
    double ratio = 0;
};

// Lines a second of `hb_sim --follow -` and of the least parser, each
// reading the same lines from a pipe to their end.
[[nodiscard]] paired_speeds follow_lines_per_second(std::string const& simulator,
                                                    std::string const& parser, int rounds);
// MiB a second at which `hb_sim --follow FILE` reads what is appended to
// the file at once, and at which cat(1) reads the same file.
[[nodiscard]] paired_speeds backlog_mib_per_second(std::string const& simulator,
                                                   std::string const& cat, int rounds);

struct paired_latencies {
    double simulator_p50 = 0, simulator_p99 = 0;
    double yardstick_p50 = 0, yardstick_p99 = 0;
};

// Microseconds from a line written to the FIFO a service follows to the
// reply that shows it, asked for again and again: of `hb_sim --follow` and
// of the least follower, taking turns line by line, all on one processor.
[[nodiscard]] paired_latencies line_to_reply_us(std::string const& simulator,
                                                std::string const& follower, int lines);
