// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/opened_source.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Bluetooth heart-rate straps, reached through BlueZ on the system bus.

// The heart-rate straps that BlueZ knows or finds within `seconds` of
// discovering, a line each (see list_sensors). Says why not when there is
// no Bluetooth service or adapter.
[[nodiscard]] result<std::vector<std::string>> list_heart_rate_sensors(double seconds);

// Serves the strap with this address, or the one connected when none is
// given, or else the one it finds by the owner's rule (see bluez_link), and
// starts asking for its measurements: the RR intervals that it measures go
// to `recorder`, if given, and its state, in words, to `tell_status`. Its
// reading is the rate that the strap last measured; there is none while it
// is off the chest, disconnected or silent for a while, and it is picked up
// again when it returns. Says why not as open_gatt_sensor does.
[[nodiscard]] result<opened_source>
open_heart_rate_sensor(std::optional<std::string> const& address, beat_recorder* recorder,
                       notices& log, std::function<void(std::string const&)> tell_status);
