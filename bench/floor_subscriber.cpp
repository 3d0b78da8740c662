// SPDX-License-Identifier: MIT
// The least a service of a Bluetooth strap can do: ask BlueZ on the system
// bus for the notifications of one Heart Rate Measurement characteristic,
// given as its object path, and answer each request with the latest rate.
#include "floor_channels.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

char reply[80] = {};

// Reads the rate out of a PropertiesChanged whose Value changed: the flags
// byte, then the rate in one byte or, where the flags' bit 0 says so, two.
int on_properties_changed(sd_bus_message* message, void*, sd_bus_error*)
{
    if (sd_bus_message_skip(message, "s") < 0
        || sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        char const* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0)
            return 0;
        if (std::strcmp(name, "Value") != 0) {
            std::ignore = sd_bus_message_skip(message, "v");
        } else {
            void const* bytes = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_enter_container(message, 'v', "ay") < 0
                || sd_bus_message_read_array(message, 'y', &bytes, &size) < 0 || size < 2)
                return 0;
            auto const* value = static_cast<std::uint8_t const*>(bytes);
            unsigned const rate =
                (value[0] & 1) != 0 && size >= 3 ? value[1] | (value[2] << 8) : value[1];
            std::ignore = std::snprintf(reply, sizeof reply, "%u bpm", rate);
            std::ignore = sd_bus_message_exit_container(message);
        }
        std::ignore = sd_bus_message_exit_container(message);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    char const* characteristic = argv[1];
    floor_channels channels;
    sd_bus* bus = nullptr;
    if (!open_floor_channels(channels) || sd_bus_open_system(&bus) < 0
        || sd_bus_match_signal(bus, nullptr, "org.bluez", characteristic,
                               "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               on_properties_changed, nullptr)
               < 0)
        return 1;
    // A strap whose services are not resolved yet refuses; it is asked again.
    for (int attempt = 0;; ++attempt) {
        sd_bus_error error{};
        int const started =
            sd_bus_call_method(bus, "org.bluez", characteristic, "org.bluez.GattCharacteristic1",
                               "StartNotify", &error, nullptr, "");
        sd_bus_error_free(&error);
        if (started >= 0)
            break;
        if (attempt == 100)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    pollfd waited[2] = {{sd_bus_get_fd(bus), POLLIN, 0}, {channels.requests, POLLIN, 0}};
    while (poll(waited, 2, -1) > 0) {
        if ((waited[0].revents & POLLIN) != 0)
            while (sd_bus_process(bus, nullptr) > 0) {
            }
        if ((waited[1].revents & POLLIN) != 0 && !answer_requests(channels, reply))
            return 1;
    }
    return 1;
}
