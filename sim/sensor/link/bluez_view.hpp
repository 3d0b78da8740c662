// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "sensor/link/bluez_objects.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;

// What BlueZ, by its unique name on the bus, knows of the devices and
// adapters now.
struct bluez_view {
    std::string owner;
    bluez_objects objects;
};

// Asks BlueZ, each call waiting until the deadline at most; says why not
// when there is no Bluetooth service or adapter.
[[nodiscard]] result<bluez_view> ask_bluez(sd_bus* bus, gatt_profile const& profile,
                                           std::chrono::steady_clock::time_point until);

// The device to serve among those that BlueZ knows: the one named, the one
// connected, or none yet ("") for the link to look for one. Only a named
// device of another profile, or several connected and none named, are
// refused.
[[nodiscard]] result<std::string> chosen_address(gatt_profile const& profile,
                                                 std::vector<bluez_device> const& devices,
                                                 std::optional<std::string> const& address);

// The devices of the profile that BlueZ knows or finds within `seconds` of
// discovering, a line each: address, signal, state (connected, paired or
// seen), battery and name; the connected first, then by signal, one line a
// device however many adapters know it.
[[nodiscard]] result<std::vector<std::string>> list_sensors(gatt_profile const& profile,
                                                            double seconds);
