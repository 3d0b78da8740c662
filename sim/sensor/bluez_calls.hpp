// SPDX-License-Identifier: MIT
#pragma once

#include "sensor/bus.hpp"
#include "sensor/gatt_profile.hpp"

#include <cstdint>

// A call to one of BlueZ's objects whose answer goes to `answered`; none
// when it cannot even be sent. Releasing the slot cancels the call.
[[nodiscard]] slot_handle call_bluez(sd_bus* bus, char const* path, char const* interface,
                                     char const* member, sd_bus_message_handler_t answered,
                                     void* userdata, std::uint64_t timeout_us = 0);

// A handler for an answer that changes nothing.
int ignore_answer(sd_bus_message* answer, void* userdata, sd_bus_error* error);

// Has the adapter discover devices of the profile over Bluetooth LE, as
// strap apps have their phones do: a filter first, whose answer changes
// nothing, then StartDiscovery, whose answer goes to `answered`.
[[nodiscard]] slot_handle start_discovery(sd_bus* bus, char const* adapter,
                                          gatt_profile const& profile,
                                          sd_bus_message_handler_t answered, void* userdata,
                                          std::uint64_t timeout_us = 0);
