// SPDX-License-Identifier: MIT
#include "sensor/link/device_choice.hpp"

#include <algorithm>
#include <tuple>

namespace {

// Picks the one device to use out of those BlueZ has told of, with no bus calls and no state kept
// between calls. known_device serves an address already settled, choosing among the entries that
// several adapters have for it; choose_device serves when none is named, and asks is_owned to put
// the owner's first. An adapter owns a device whose path begins with its own and a slash, so that
// hci1 does not match a device below hci10. The devices returned are pointers into the caller's
// lists, valid only while those stay unchanged.
bool powered_adapter_of(std::vector<bluez_adapter> const& adapters, std::string const& device_path)
{
    return std::ranges::any_of(adapters, [&](bluez_adapter const& adapter) {
        return adapter.powered && device_path.starts_with(adapter.path + "/");
    });
}

} // namespace

bluez_device const* known_device(bluez_objects const& objects, std::string const& address,
                                 std::string const& failed_path)
{
    bluez_device const* chosen = nullptr;
    bluez_device const* connected = nullptr;
    // The smallest rank wins, and false is less than true: a powered adapter comes first, then a
    // path that did not fail last, then the lower path. If both adapters are on and the first
    // one's path failed, the second is taken; if only the first is on, it is taken again despite
    // the failure.
    auto const rank = [&](bluez_device const& device) {
        return std::tuple(!powered_adapter_of(objects.adapters, device.path),
                          device.path == failed_path, device.path);
    };
    auto const usable = [](bluez_device const* device) {
        return device->services_resolved && device->characteristic_path.has_value();
    };
    for (auto const& known : objects.devices) {
        if (!same_ignoring_case(known.address, address))
            continue;
        // The first connected entry stays unless it is not usable and a later one is.
        if (known.connected && (connected == nullptr || (usable(&known) && !usable(connected))))
            connected = &known;
        if (chosen == nullptr || rank(known) < rank(*chosen))
            chosen = &known;
    }
    return connected != nullptr ? connected : chosen;
}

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
    // Without any signal at all, each device seen is a candidate.
    if (pool.empty())
        for (auto const& device : seen)
            pool.push_back(&device);
    std::ranges::stable_sort(pool, [](bluez_device const* a, bluez_device const* b) {
        return a->rssi.value_or(-1000) > b->rssi.value_or(-1000);
    });
    device_choice choice;
    // The pool is sorted already, so the first match is the owner's strongest.
    auto const owned = std::ranges::find_if(
        pool, [&](bluez_device const* device) { return is_owned(*device, preferred); });
    if (owned != pool.end()) {
        choice.taken = *owned;
        return choice;
    }
    // A device that two adapters know is one device.
    for (auto const* device : pool)
        if (std::ranges::none_of(choice.several, [&](bluez_device const* listed) {
                return same_ignoring_case(listed->address, device->address);
            }))
            choice.several.push_back(device);
    // Looks through `seen`, not the pool: a paired strap without a signal is missing from the pool
    // when a stranger at -60 dBm is in it, yet it must keep that stranger from being taken.
    bool const owner_has_one =
        !preferred.empty() || std::ranges::any_of(seen, [](bluez_device const& device) {
            // Only paired or trusted can count here, as the address is left empty.
            return is_owned(device, "");
        });
    if (owner_has_one) {
        choice.waiting = std::move(choice.several);
        choice.several.clear();
        return choice;
    }
    if (choice.several.size() == 1) {
        choice.taken = choice.several.front();
        choice.several.clear();
    }
    return choice;
}
