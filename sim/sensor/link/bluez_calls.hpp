// SPDX-License-Identifier: MIT
#pragma once

#include "sensor/link/bus.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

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

// A call to one of BlueZ's objects that takes no argument.
struct bluez_call {
    std::string path;
    char const* interface;
    char const* member;
};

// Takes what the bus brings until `done` says so or the time is up,
// whichever is first; the bus going away ends it too.
void process_bus_until(sd_bus* bus, std::chrono::steady_clock::time_point until,
                       bool (*done)(void const* state) = nullptr, void const* state = nullptr);

// Makes the calls at once, and waits for their answers until all have come
// or the time is up, whichever is first.
void call_bluez_and_wait(sd_bus* bus, std::span<bluez_call const> calls,
                         std::chrono::steady_clock::duration takes);
