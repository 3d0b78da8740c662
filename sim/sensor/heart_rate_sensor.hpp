// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/heart.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Bluetooth heart-rate straps, reached through BlueZ on the system bus.

// A strap opened to be served. Its reading is the rate that the strap last
// measured; there is none while it is off the chest, disconnected or silent
// for a while, and it is picked up again when it returns.
struct opened_sensor {
    std::unique_ptr<heart> beats;
    // The same strap, as the service's loop waits on it.
    live_source* live;
    // The address of the strap served; empty while one is looked for.
    std::string address;
};

// The heart-rate devices that BlueZ knows or finds within `seconds` of
// discovering, a line each: address, signal, state (connected, paired or
// seen), battery and name; the connected first, then by signal. Says why
// not when there is no Bluetooth service or adapter.
[[nodiscard]] result<std::vector<std::string>> list_heart_rate_sensors(double seconds);

// Serves the strap with this address, or the one connected when none is
// given, or else the one it finds by the owner's rule (see bluez_link), and
// starts asking for its measurements: the
// RR intervals that it measures go to `recorder`, if given, and its state,
// in words, to `tell_status`. Says why not when there is no Bluetooth
// service or adapter, no such strap, or several to choose from; the caller
// names the option.
[[nodiscard]] result<opened_sensor>
open_heart_rate_sensor(std::optional<std::string> const& address, beat_recorder* recorder,
                       notices& log, std::function<void(std::string const&)> tell_status);
