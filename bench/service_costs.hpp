// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// What a service costs while it serves and while it waits, each measured in
// the current mount namespace, which must hold no channels yet, unless said
// otherwise.

// The system calls that the service makes for each of `requests` queries,
// one after another, as strace counts them; nothing without strace.
[[nodiscard]] std::optional<double> calls_per_request(std::string const& service,
                                                      std::vector<std::string> const& words,
                                                      std::string const& client, int requests);
struct service_command {
    std::string program;
    std::vector<std::string> words;
};
struct paired_cpu {
    // Of each service, in the order given: the median of the rounds' times,
    // and of its time over the last service's, round by round, with the
    // ratios' 10th and 90th percentiles.
    std::vector<double> us;
    std::vector<double> ratio;
    std::vector<double> ratio_p10;
    std::vector<double> ratio_p90;
    // The median of its time over the first service's, round by round.
    std::vector<double> ratio_to_first;
};
// The processor time that each service spends on a query, in microseconds,
// as the scheduler counts it: each started in a /tmp of its own, then asked
// in turns, each round `requests` queries one after another to each.
[[nodiscard]] paired_cpu cpu_us_per_request(std::vector<service_command> const& services,
                                            std::string const& client, int rounds, int requests);
// How often a running service wakes in a minute, from its sleeps over the
// window.
[[nodiscard]] double wakeups_per_minute(pid_t served, std::chrono::seconds window);
// The same of a service with no client, started for it, over a few seconds.
[[nodiscard]] double idle_wakeups_per_minute(std::string const& service,
                                             std::vector<std::string> const& words);
