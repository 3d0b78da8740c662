// SPDX-License-Identifier: MIT
#include "sensor/link/bluez_view.hpp"

#include "sensor/link/bluez_calls.hpp"
#include "sensor/link/bus.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

// Takes snapshots of what BlueZ knows through blocking sd-bus calls, and makes from them either a
// device's address or a printed list of sensors. ask_bluez first learns which connection owns
// BlueZ's name, then asks for its managed objects, both against one deadline. list_sensors opens a
// bus of its own, takes a snapshot, starts discovery on the powered adapters, runs the bus until
// the seconds are over and takes a second snapshot, from which its lines are made. chosen_address
// needs no bus and works on the devices it is given.
constexpr char bus_name[] = "org.freedesktop.DBus";
using std::chrono::steady_clock;

// What a listing waits for BlueZ beyond its seconds of discovering.
constexpr auto listing_call_takes = std::chrono::seconds(1);

} // namespace

result<std::string> chosen_address(gatt_profile const& profile,
                                   std::vector<bluez_device> const& devices,
                                   std::optional<std::string> const& address)
{
    if (address) {
        bool const known = std::ranges::any_of(devices, [&](auto const& device) {
            return same_ignoring_case(device.address, *address);
        });
        bool const offers = std::ranges::any_of(devices, [&](auto const& device) {
            return device.offers_service && same_ignoring_case(device.address, *address);
        });
        // Several adapters may each have an entry for this address, and it is enough that one of
        // them offers the service. An address that BlueZ does not know at all is no failure: it is
        // returned as given.
        if (known && !offers)
            return failure{"no device " + *address + " offers " + profile.offering};
        return *address;
    }
    // A strap that several adapters know is one strap.
    std::vector<std::string> connected;
    for (auto const& device : devices)
        if (device.offers_service && device.connected
            && std::ranges::none_of(connected, [&](std::string const& taken) {
                   return same_ignoring_case(taken, device.address);
               }))
            connected.push_back(device.address);
    // The empty string stands for no device yet and is a success, not a failure.
    if (connected.size() <= 1)
        return connected.empty() ? std::string() : connected.front();
    // Sorted so that the message reads the same in whatever order the devices came.
    std::ranges::sort(connected);
    std::string addresses;
    for (auto const& each : connected)
        addresses += (addresses.empty() ? "" : ", ") + each;
    return failure{"several connected devices offer " + std::string(profile.offering) + " ("
                   + addresses + "): name one by its address"};
}

namespace {

// A call that the start waits for, to BlueZ or to the bus.
result<message_handle> call_and_wait(sd_bus* bus, steady_clock::duration takes,
                                     char const* destination, char const* path,
                                     char const* interface, char const* member,
                                     char const* argument = nullptr)
{
    // An earlier call may have used up the time, which leaves zero or less here. sd-bus takes a
    // timeout of 0 as its own default, and a negative count would turn into a huge unsigned one,
    // so at least 1 microsecond is given and the call fails at once instead of hanging.
    auto const timeout_us = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(takes).count(), 1);
    sd_bus_message* call = nullptr;
    int step = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
    // Takes the message before `step` is looked at, so that each return below releases it; if none
    // was made the pointer is null and nothing is released.
    message_handle const owned(call);
    if (step >= 0 && argument != nullptr)
        step = sd_bus_message_append(call, "s", argument);
    bus_error error;
    sd_bus_message* reply = nullptr;
    // `step` carries the first error through: once it is negative the later steps are skipped, and
    // it is what the messages below explain.
    if (step >= 0)
        step = sd_bus_call(bus, call, static_cast<std::uint64_t>(timeout_us), &error.error, &reply);
    if (step >= 0)
        return message_handle(reply);
    // A bus that was found but cannot be spoken to fails without a name of
    // D-Bus's own, as when it refuses the user.
    if (step == -ETIMEDOUT || sd_bus_error_has_name(&error.error, SD_BUS_ERROR_TIMEOUT) != 0)
        return failure{std::string(destination == std::string_view(bluez_name)
                                       ? "the Bluetooth service"
                                       : "the system bus")
                       + " did not answer " + member + " in time"};
    if (!sd_bus_error_is_set(&error.error)
        || std::string_view(error.error.name).starts_with("System.Error."))
        return failure{"cannot reach the system bus (" + system_bus_address() + ": "
                       + std::strerror(-step) + ")"};
    return failure{bluetooth_failure(&error.error, step)};
}

} // namespace

result<bluez_view> ask_bluez(sd_bus* bus, gatt_profile const& profile,
                             steady_clock::time_point until)
{
    // Asking the bus for the owner does not start the service. If nobody owns the name the bus
    // answers with an error of its own, which bluetooth_failure words as there being no Bluetooth
    // service.
    auto const owner = call_and_wait(bus, until - steady_clock::now(), bus_name,
                                     "/org/freedesktop/DBus", bus_name, "GetNameOwner", bluez_name);
    if (!owner)
        return failure{owner.why()};
    // Points into the message that `owner` holds, so `owner` must live until the name is copied
    // into the view at the end.
    char const* owner_name = nullptr;
    // A read gives 0 at the end of a message, which carries no errno, so an empty answer is told
    // as EBADMSG.
    if (int const read = sd_bus_message_read(owner->get(), "s", &owner_name); read <= 0)
        return failure{std::string("the bus's answer for the Bluetooth service: ")
                       + std::strerror(read < 0 ? -read : EBADMSG)};
    // The time left is worked out anew, so that both calls together keep to `until` rather than
    // each having the whole span.
    auto const objects = call_and_wait(bus, until - steady_clock::now(), bluez_name, "/",
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    if (!objects)
        return failure{objects.why()};
    auto known = read_objects(objects->get(), profile);
    if (!known)
        return failure{known.why()};
    if (known->adapters.empty())
        return failure{std::string(no_adapter) + ", or see bluetoothctl list"};
    return bluez_view{owner_name, std::move(*known)};
}

namespace {

// Has each adapter that is on discover devices of the profile; gives those
// that it asked, each with its call.
std::vector<std::pair<std::string, slot_handle>>
discover_on(sd_bus* bus, gatt_profile const& profile, std::vector<bluez_adapter> const& adapters)
{
    std::vector<std::pair<std::string, slot_handle>> asked;
    for (auto const& adapter : adapters)
        if (adapter.powered)
            if (auto call =
                    start_discovery(bus, adapter.path.c_str(), profile, ignore_answer, nullptr))
                asked.emplace_back(adapter.path, std::move(call));
    return asked;
}

std::string listed_line(bluez_device const& device)
{
    // A longer line is cut by snprintf to 159 characters and its ending zero. The name comes last,
    // so that a long name loses its own tail and not the other columns.
    std::array<char, 160> line{};
    std::string const signal = device.rssi ? std::to_string(*device.rssi) + " dBm" : "-";
    std::string const battery = device.battery ? std::to_string(*device.battery) + " %" : "-";
    // A connected device is told as connected even when it is also paired.
    char const* state = device.connected ? "connected" : device.paired ? "paired" : "seen";
    std::ignore =
        std::snprintf(line.data(), line.size(), "%s  %8s  %-9s  %5s  %s", device.address.c_str(),
                      signal.c_str(), state, battery.c_str(), device.name.c_str());
    return line.data();
}

// One line a device, however many adapters know it: the connected one.
std::vector<bluez_device> one_each(std::vector<bluez_device> const& devices)
{
    std::vector<bluez_device> straps;
    for (auto const& device : devices) {
        if (!device.offers_service)
            continue;
        auto const known = std::ranges::find_if(straps, [&](bluez_device const& listed) {
            return same_ignoring_case(listed.address, device.address);
        });
        // The first entry for an address stays unless a later one is connected. For a strap seen
        // unconnected on one adapter and connected on the next, the second entry replaces the
        // first, with its own signal and battery.
        if (known == straps.end())
            straps.push_back(device);
        else if (device.connected)
            *known = device;
    }
    // The smaller tuple comes first: `!connected` is false, thus smaller, for connected devices,
    // and the negated signal puts -50 dBm (50) before -80 dBm (80). A device without a signal
    // counts as -1000 dBm and comes last in its group.
    std::ranges::sort(straps, [](bluez_device const& a, bluez_device const& b) {
        return std::tuple(!a.connected, -a.rssi.value_or(-1000))
               < std::tuple(!b.connected, -b.rssi.value_or(-1000));
    });
    return straps;
}

} // namespace

result<std::vector<std::string>> list_sensors(gatt_profile const& profile, double seconds)
{
    auto opened = open_system_bus();
    if (!opened)
        return opened.failed();
    // Declared before the slots of discovery, so that it outlives them. Its closer flushes what is
    // queued, which lets the StopDiscovery calls go out although nothing runs the bus after them.
    bus_handle const bus = std::move(*opened);
    // Taken before the first question, so the time BlueZ needs to answer it comes out of the
    // seconds asked. With 5 seconds, discovery ends at 5 s from here and the second snapshot may
    // wait until 6 s.
    auto const started = steady_clock::now();
    auto const before = ask_bluez(bus.get(), profile, started + listing_call_takes);
    if (!before)
        return failure{before.why()};
    // Nothing can be found while Bluetooth is off.
    if (std::ranges::none_of(before->objects.adapters, &bluez_adapter::powered))
        return failure{bluetooth_off};
    // The slots must be kept while the bus runs, since releasing one cancels its call.
    auto const discovering = discover_on(bus.get(), profile, before->objects.adapters);
    // BlueZ adds what it finds meanwhile; the whole listing takes no longer
    // than the seconds asked and a call's answer.
    auto const discovered_by = started
                               + std::chrono::duration_cast<steady_clock::duration>(
                                   std::chrono::duration<double>(seconds));
    process_bus_until(bus.get(), discovered_by);
    auto const after = ask_bluez(bus.get(), profile, discovered_by + listing_call_takes);
    // Not waited for: BlueZ ends a client's discovery as it leaves the bus.
    for (auto const& [adapter, call] : discovering)
        std::ignore = sd_bus_call_method_async(bus.get(), nullptr, bluez_name, adapter.c_str(),
                                               bluez_adapter_interface, "StopDiscovery",
                                               ignore_answer, nullptr, "");
    // Looked at only after StopDiscovery was queued, so that discovery is ended also when the
    // second snapshot fails.
    if (!after)
        return failure{after.why()};
    std::vector<std::string> lines;
    for (auto const& device : one_each(after->objects.devices))
        lines.push_back(listed_line(device));
    return lines;
}
