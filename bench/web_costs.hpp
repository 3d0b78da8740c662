// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

// What hb_sim --http costs, each measured in a /tmp and a network of the
// benchmark's own, against the least programs that do the same.
struct web_costs {
    // Processor time of a beat sent to 64 streams, in microseconds.
    double simulator_beat_us = 0;
    double floor_beat_us = 0;
    // /reading answered a second, one request after another.
    double simulator_readings = 0;
    double floor_readings = 0;
    // Wake-ups a minute with no client, and with one stream and no beat.
    double idle_wakeups = 0;
    double one_stream_wakeups = 0;
    // Resident memory after a few connections and after many, in KiB.
    long few_connections_kib = 0;
    long many_connections_kib = 0;
};

inline constexpr int web_streams = 64;
inline constexpr int web_beats = 2000;
inline constexpr int web_requests = 3000;
inline constexpr int few_connections = 1000;
inline constexpr int many_connections = 10000;

// None where the benchmark can have no network of its own.
[[nodiscard]] std::optional<web_costs> measure_web_costs(std::string const& simulator,
                                                         std::string const& broadcaster,
                                                         std::string const& responder);
