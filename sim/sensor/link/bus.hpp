// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <memory>
#include <string>

#include <systemd/sd-bus.h>

// Owners of what sd-bus hands out. Releasing a slot of a pending call
// cancels it: its answer is never taken.
struct bus_closer {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using bus_handle = std::unique_ptr<sd_bus, bus_closer>;

struct message_releaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using message_handle = std::unique_ptr<sd_bus_message, message_releaser>;

struct slot_releaser {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using slot_handle = std::unique_ptr<sd_bus_slot, slot_releaser>;

struct bus_error {
    sd_bus_error error{};
    bus_error() = default;
    bus_error(bus_error const&) = delete;
    bus_error& operator=(bus_error const&) = delete;
    ~bus_error() { sd_bus_error_free(&error); }
};

// The system bus as sd-bus reaches it, for a message that says where.
[[nodiscard]] std::string system_bus_address();

// A new connection to the system bus, or why there is none.
[[nodiscard]] result<bus_handle> open_system_bus();

// Why no device can be reached, with what to do.
inline constexpr char bluetooth_off[] = "Bluetooth is off: bluetoothctl power on";
inline constexpr char no_adapter[] = "no Bluetooth adapter: plug one in";

// What a failed call to BlueZ or to the bus means, in words for the user:
// the cause, never the daemon's whole text.
[[nodiscard]] std::string bluetooth_failure(sd_bus_error const* error, int code);
