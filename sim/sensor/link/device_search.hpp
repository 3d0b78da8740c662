// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "sensor/link/bluez_objects.hpp"
#include "sensor/link/bus.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A search for a device of one profile while none is served: the devices
// seen in it, the rule that takes one, and what is told of it. The search is
// told as it begins and recalled now and then while it goes on, not on every
// turn of a look (see reminders).
class device_search {
public:
    using clock = std::chrono::steady_clock;

    device_search(gatt_profile const& profile, change_notices& changes)
        : profile_(profile), changes_(changes)
    {
    }

    // Tells that a search for the device of `name` ("sensor ADDRESS" when
    // `named`, else "sensor") begins, if it does, or recalls one that goes
    // on, once that is due.
    void tell_looking(std::string const& name, bool named);
    // When the search is to be recalled, while one goes on.
    [[nodiscard]] std::optional<clock::time_point> next_reminder() const;
    // A device was found: the search and all it saw end.
    void end();

    // A window of choosing begins, with no device seen yet.
    void begin_window();
    // A device seen, or seen anew; whether the rule takes it at once, as the
    // owner's in reach is (`preferred` counting as the owner's).
    [[nodiscard]] bool apply_seen(bluez_device const& device, std::string const& preferred);
    // A device that BlueZ removed is no candidate.
    void remove(std::string const& path);
    [[nodiscard]] bluez_device* candidate(std::string const& path);
    // At the end of a window: the device to take, if the rule takes one;
    // several others are listed, once for each change among them, and
    // others passed over while the owner's is waited for are told so, once
    // for each change among them.
    [[nodiscard]] std::optional<bluez_device> choose(std::string const& preferred);
    [[nodiscard]] bool saw_any() const { return !candidates_.empty(); }
    // Whether the latest choice found several devices, none the owner's.
    [[nodiscard]] bool several() const { return several_; }

    // A device that offers the profile only now is asked about, a few at
    // a time: whether this one may be, and its call.
    [[nodiscard]] bool may_ask(std::string const& path) const;
    void asked(std::string const& path, slot_handle call);
    // The device whose answer this slot's call brought, if it was asked.
    [[nodiscard]] std::optional<std::string> answered(sd_bus_slot const* slot);

private:
    void tell_waiting(std::vector<bluez_device const*> const& others, std::string const& preferred);

    gatt_profile const& profile_;
    change_notices& changes_;
    std::vector<bluez_device> candidates_;
    std::vector<std::pair<std::string, slot_handle>> asked_;
    std::string listed_;
    std::string waited_past_;
    bool several_ = false;
    reminders told_;
};
