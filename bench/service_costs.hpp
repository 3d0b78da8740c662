// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

// What a service costs while it serves and while it waits, each measured in
// the current mount namespace, which must hold no channels yet.

// The system calls that the service makes for each of `requests` queries,
// one after another, as strace counts them; nothing without strace.
[[nodiscard]] std::optional<double> calls_per_request(std::string const& service,
                                                      std::vector<std::string> const& words,
                                                      std::string const& client, int requests);
// The processor time that the service spends on each of `requests`
// queries, one after another, in microseconds, as the scheduler counts it.
[[nodiscard]] double cpu_us_per_request(std::string const& service,
                                        std::vector<std::string> const& words,
                                        std::string const& client, int requests);
// How often the service wakes in a minute with no client, from its context
// switches over a few seconds.
[[nodiscard]] double idle_wakeups_per_minute(std::string const& service,
                                             std::vector<std::string> const& words);
