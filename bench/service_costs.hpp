// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

// What a service costs while it serves and while it waits, each measured in
// the current mount namespace, which must hold no channels yet, unless said
// otherwise.

// The system calls that the service makes for each of `requests` queries,
// one after another, as strace counts them; nothing without strace.
[[nodiscard]] std::optional<double> calls_per_request(std::string const& service,
                                                      std::vector<std::string> const& words,
                                                      std::string const& client, int requests);
struct paired_cpu {
    // Of the service and of the yardstick, medians of the rounds.
    double service_us = 0;
    double yardstick_us = 0;
    // The median of the service's time over the yardstick's, round by
    // round, and the ratios' 10th and 90th percentiles.
    double ratio = 0;
    double ratio_p10 = 0;
    double ratio_p90 = 0;
};
// The processor time that a service and a yardstick spend on a query, in
// microseconds, as the scheduler counts it: each started in a /tmp of its
// own, then asked in turns, each round `requests` queries one after another
// to the one, then as many to the other.
[[nodiscard]] paired_cpu cpu_us_per_request(std::string const& service,
                                            std::vector<std::string> const& words,
                                            std::string const& yardstick,
                                            std::vector<std::string> const& yardstick_words,
                                            std::string const& client, int rounds, int requests);
// How often the service wakes in a minute with no client, from its context
// switches over a few seconds.
[[nodiscard]] double idle_wakeups_per_minute(std::string const& service,
                                             std::vector<std::string> const& words);
