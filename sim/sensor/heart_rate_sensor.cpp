// SPDX-License-Identifier: MIT
#include "sensor/heart_rate_sensor.hpp"

#include "sensor/bluez_objects.hpp"
#include "sensor/bus.hpp"
#include "sensor/strap.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr char bus_name[] = "org.freedesktop.DBus";
// What the start may wait for the Bluetooth service; while serving, nothing
// waits for it.
constexpr std::uint64_t start_call_timeout_us = 5'000'000;

// The strap to serve among those that BlueZ knows.
result<bluez_device> chosen_device(std::vector<bluez_device> const& devices,
                                   std::optional<std::string> const& address)
{
    // A strap that several adapters know is one strap.
    std::vector<bluez_device> offering;
    for (auto const& device : devices)
        if (device.offers_heart_rate
            && (address ? same_ignoring_case(device.address, *address) : device.connected)
            && std::ranges::none_of(offering, [&](bluez_device const& taken) {
                   return same_ignoring_case(taken.address, device.address);
               }))
            offering.push_back(device);
    if (offering.size() == 1)
        return offering.front();
    if (address)
        return failure{"no device " + *address + " offers a heart rate"};
    if (offering.empty())
        return failure{"no connected device offers a heart rate; name a paired one by its address"};
    std::ranges::sort(offering, {}, &bluez_device::address);
    std::string addresses;
    for (auto const& device : offering)
        addresses += (addresses.empty() ? "" : ", ") + device.address;
    return failure{"several connected devices offer a heart rate (" + addresses
                   + "): name one by its address"};
}

// A call that the start waits for, to BlueZ or to the bus.
result<message_handle> called(sd_bus* bus, char const* destination, char const* path,
                              char const* interface, char const* member,
                              char const* argument = nullptr)
{
    sd_bus_message* call = nullptr;
    int step = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
    message_handle const owned(call);
    if (step >= 0 && argument != nullptr)
        step = sd_bus_message_append(call, "s", argument);
    bus_error error;
    sd_bus_message* reply = nullptr;
    if (step >= 0)
        step = sd_bus_call(bus, call, start_call_timeout_us, &error.error, &reply);
    if (step >= 0)
        return message_handle(reply);
    // A bus that was found but cannot be spoken to fails without a name.
    if (!sd_bus_error_is_set(&error.error))
        return failure{"cannot reach the system bus (" + system_bus_address() + ": "
                       + std::strerror(-step) + ")"};
    return failure{bluetooth_failure(&error.error, step)};
}

// What BlueZ, by its unique name, knows of the devices now.
struct bluez_view {
    std::string owner;
    bluez_objects objects;
};

result<bluez_view> ask_bluez(sd_bus* bus)
{
    auto const owner =
        called(bus, bus_name, "/org/freedesktop/DBus", bus_name, "GetNameOwner", bluez_name);
    if (!owner)
        return failure{owner.why()};
    char const* owner_name = nullptr;
    if (int const read = sd_bus_message_read(owner->get(), "s", &owner_name); read <= 0)
        return failure{std::string("the bus's answer for the Bluetooth service: ")
                       + std::strerror(read < 0 ? -read : EBADMSG)};
    auto const objects =
        called(bus, bluez_name, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    if (!objects)
        return failure{objects.why()};
    auto known = objects_of(objects->get());
    if (!known)
        return failure{known.why()};
    if (known->adapters.empty())
        return failure{"no Bluetooth adapter: plug one in, or see bluetoothctl list"};
    return bluez_view{owner_name, std::move(*known)};
}

} // namespace

result<heart_rate_sensor>
open_heart_rate_sensor(std::optional<std::string> const& address,
                       std::optional<std::string> const& record_path, notices& log,
                       std::function<void(std::string const&)> tell_status)
{
    sd_bus* opened = nullptr;
    if (int const connected = sd_bus_open_system(&opened); connected < 0)
        return failure{"cannot reach the system bus (" + system_bus_address() + ": "
                       + std::strerror(-connected) + ")"};
    auto sensor = std::make_unique<strap>(bus_handle(opened), log, std::move(tell_status));
    if (auto listening = sensor->listen(); !listening)
        return failure{listening.why()};
    auto const bluez = ask_bluez(sensor->bus());
    if (!bluez)
        return failure{bluez.why()};
    auto const device = chosen_device(bluez->objects.devices, address);
    if (!device)
        return failure{device.why()};
    std::optional<beat_recorder> recorder;
    if (record_path) {
        auto recording = beat_recorder::open(*record_path, "sensor " + device->address);
        if (!recording)
            return failure{recording.why()};
        recorder.emplace(std::move(*recording));
    }
    sensor->serve(bluez->owner, device->address, std::move(recorder), bluez->objects);
    live_source* const live = sensor.get();
    return heart_rate_sensor{std::move(sensor), live, device->address};
}
