// SPDX-License-Identifier: MIT
#pragma once

#include "sensor/link/bluez_objects.hpp"

#include <string>
#include <vector>

// The device of this address as one of the adapters knows it: the one
// connected, of a device linked through two the one whose characteristic
// BlueZ has resolved, else that of the first powered adapter, in the
// adapters' order, other than the one that last failed to connect it
// (`failed_path`) where there is another; none if BlueZ knows no such
// device.
[[nodiscard]] bluez_device const* known_device(bluez_objects const& objects,
                                               std::string const& address,
                                               std::string const& failed_path);

// Whether the device is the owner's: paired or trusted in BlueZ, or the one
// that hb_sim last served (`preferred`).
[[nodiscard]] bool is_owned(bluez_device const& device, std::string const& preferred);

// Which device to take among those seen while discovering, when none is
// named. Those in reach (with a signal) count, or all where none is: the
// owner's, the strongest of them, before any other; else, where the owner
// has none (nothing remembered, paired or trusted), one alone. While the
// owner's is not in reach, as one asleep in a bag, no other is taken: the
// others are `waiting`. With several others and no owner's, none is
// taken, and those are the ones to list. Each list has one device for
// each address, strongest first.
struct device_choice {
    bluez_device const* taken = nullptr;
    std::vector<bluez_device const*> several;
    std::vector<bluez_device const*> waiting;
};
[[nodiscard]] device_choice choose_device(std::vector<bluez_device> const& seen,
                                          std::string const& preferred);
