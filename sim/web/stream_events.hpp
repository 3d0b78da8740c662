// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat.hpp"
#include "heart/reading.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The events of the page's stream (text/event-stream), each a JSON object
// on its data line. A beat's time is in milliseconds since the epoch.
struct timed_beat {
    std::int64_t at_ms;
    beat what;
};

// How long a page waits before it reconnects, in milliseconds.
inline constexpr int reconnect_after_ms = 2000;

// What a stream begins with: the reconnection hint and the history.
[[nodiscard]] std::string opening_events(reading::state now, std::optional<int> battery,
                                         std::span<timed_beat const> history);
[[nodiscard]] std::string beat_event(timed_beat const& entered);
[[nodiscard]] std::string state_event(reading::state now);
[[nodiscard]] std::string battery_event(int percentage);
// A comment line, which keeps the stream alive through proxies.
[[nodiscard]] std::string keep_alive_comment();
