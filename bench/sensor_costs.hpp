// SPDX-License-Identifier: MIT
#pragma once

#include "follow_costs.hpp"

#include <optional>
#include <string>

// What a strap's notification costs hb_sim on its way to the reply, against
// the least subscriber of the same notifications, both on a private system
// bus with the test suite's stand-in for BlueZ.

struct bus_programs {
    std::string bus_daemon;
    std::string fake_bluez;
    std::string simulator;
    std::string subscriber;
};

// Microseconds from a notification to the reply that shows it, asked for
// again and again, of `hb_sim --sensor` and of the least subscriber, both
// subscribed at once and asked in turns, all on one processor; nothing where
// the bus or the stand-in cannot be had.
[[nodiscard]] std::optional<paired_latencies> notification_to_reply_us(bus_programs const& opened,
                                                                       int notifications);
// How often `hb_sim --sensor` wakes in a minute while its strap is away and
// no client asks, over whole looks for the strap; nothing where the bus or
// the stand-in cannot be had.
[[nodiscard]] std::optional<double> away_strap_wakeups_per_minute(bus_programs const& opened);
