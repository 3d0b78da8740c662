// SPDX-License-Identifier: MIT
#include "sensor/device_choice.hpp"

#include <algorithm>

// Picks a device from those seen: the strongest owned one if there is any, else the only
// candidate, else a list to choose from. Devices without a signal reading count only when no
// device has one. The choice holds pointers into `seen`, which must outlive it unchanged.
bool is_owned(bluez_device const& device, std::string const& preferred)
{
    return device.paired || device.trusted
           || (!preferred.empty() && same_ignoring_case(device.address, preferred));
}

device_choice choose_device(std::vector<bluez_device> const& seen, std::string const& preferred)
{
    std::vector<bluez_device const*> pool;
    for (auto const& device : seen)
        if (device.rssi)
            pool.push_back(&device);
    if (pool.empty())
        for (auto const& device : seen)
            pool.push_back(&device);
    // Strongest first: -50 comes before -80. Equal signals, or none at all, keep the order of
    // `seen`.
    std::ranges::stable_sort(pool, [](bluez_device const* a, bluez_device const* b) {
        return a->rssi.value_or(-1000) > b->rssi.value_or(-1000);
    });
    device_choice choice;
    auto const owned = std::ranges::find_if(
        pool, [&](bluez_device const* device) { return is_owned(*device, preferred); });
    if (owned != pool.end()) {
        choice.taken = *owned;
        return choice;
    }
    // A device that two adapters know is one device.
    for (auto const* device : pool)
        if (std::ranges::none_of(choice.several, [&](bluez_device const* listed) {
                // The pool is sorted, so the entry kept for an address is its strongest.
                return same_ignoring_case(listed->address, device->address);
            }))
            choice.several.push_back(device);
    if (choice.several.size() == 1) {
        choice.taken = choice.several.front();
        choice.several.clear();
    }
    return choice;
}
