// SPDX-License-Identifier: MIT
#include "sensor/bluez_objects.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <systemd/sd-bus.h>

namespace {

// Turns a reply listing BlueZ objects into devices, walking its nested containers with the one
// read position that the message keeps. devices_of goes through the objects, read_object through
// an object's interfaces and read_properties through their properties, handing names to a
// callback. Characteristics are gathered aside and matched to devices by path after the walk. A
// negative step stops the walk at every level and comes out as a failure.
struct characteristic {
    std::string path;
    std::string uuid;
};

int read_string(sd_bus_message* message, std::string& into)
{
    // sd-bus lends a pointer into the message, so the text is copied to outlive it.
    char const* text = nullptr;
    int const read = sd_bus_message_read(message, "v", "s", &text);
    if (read >= 0)
        into = text;
    return read;
}

// Whether the advertised service UUIDs hold the heart rate service.
int read_heart_rate_offer(sd_bus_message* message, bluez_device& device)
{
    int step = sd_bus_message_enter_container(message, 'v', "as");
    if (step >= 0)
        step = sd_bus_message_enter_container(message, 'a', "s");
    char const* uuid = nullptr;
    // Zero marks the end of the array. Reading goes on after a match, since a container can be
    // left only once it is read to its end.
    while (step >= 0 && (step = sd_bus_message_read(message, "s", &uuid)) > 0)
        device.offers_heart_rate =
            device.offers_heart_rate || same_ignoring_case(uuid, heart_rate_service_uuid);
    if (step >= 0)
        step = sd_bus_message_exit_container(message);
    if (step >= 0)
        step = sd_bus_message_exit_container(message);
    // 1 tells read_properties that the variant is consumed; 0 would make it skip a value that is
    // no longer there.
    return step < 0 ? step : 1;
}

int read_device(sd_bus_message* message, bluez_device& device)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name == "Address")
            return read_string(message, device.address);
        if (name == "Connected") {
            // sd-bus stores a D-Bus boolean through an int pointer, so a bool would be too small
            // here.
            int connected = 0;
            int const read = sd_bus_message_read(message, "v", "b", &connected);
            device.connected = connected != 0;
            return read;
        }
        return name == "UUIDs" ? read_heart_rate_offer(message, device) : 0;
    });
}

// One object path's interfaces; a device or a characteristic among them is
// added to its list.
int read_object(sd_bus_message* message, std::vector<bluez_device>& devices,
                std::vector<characteristic>& characteristics)
{
    char const* path = nullptr;
    int step = sd_bus_message_read(message, "o", &path);
    if (step < 0)
        return step;
    step = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
    while (step >= 0 && (step = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
        char const* interface = nullptr;
        step = sd_bus_message_read(message, "s", &interface);
        if (step < 0)
            return step;
        if (std::strcmp(interface, bluez_device_interface) == 0) {
            // Added before its properties are read, so an error can leave it half filled;
            // devices_of then drops the whole list.
            devices.emplace_back().path = path;
            step = read_device(message, devices.back());
        } else if (std::strcmp(interface, bluez_characteristic_interface) == 0) {
            characteristics.push_back({path, {}});
            step = read_properties(message, [&](std::string_view name) {
                return name == "UUID" ? read_string(message, characteristics.back().uuid) : 0;
            });
        } else {
            // Unwanted properties must still be passed over, or leaving the entry would fail.
            step = sd_bus_message_skip(message, "a{sv}");
        }
        if (step >= 0)
            step = sd_bus_message_exit_container(message);
    }
    return step < 0 ? step : sd_bus_message_exit_container(message);
}

} // namespace

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    // Texts of different lengths are unequal. The casts are needed because tolower is undefined
    // for negative char values other than EOF.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x))
               == std::tolower(static_cast<unsigned char>(y));
    });
}

int read_properties(sd_bus_message* message, std::function<int(std::string_view name)> const& take)
{
    int step = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (step >= 0 && (step = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        char const* name = nullptr;
        step = sd_bus_message_read(message, "s", &name);
        if (step >= 0)
            step = take(name);
        // Here 0 can only come from take, which must then have left the variant unread.
        if (step == 0)
            step = sd_bus_message_skip(message, "v");
        if (step >= 0)
            step = sd_bus_message_exit_container(message);
    }
    return step < 0 ? step : sd_bus_message_exit_container(message);
}

result<std::vector<bluez_device>> devices_of(sd_bus_message* reply)
{
    std::vector<bluez_device> devices;
    // Held until the walk ends, so that a characteristic listed before its device is still
    // matched.
    std::vector<characteristic> characteristics;
    int step = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (step >= 0 && (step = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        step = read_object(reply, devices, characteristics);
        if (step >= 0)
            step = sd_bus_message_exit_container(reply);
    }
    if (step >= 0)
        step = sd_bus_message_exit_container(reply);
    if (step < 0)
        return failure{std::string("the Bluetooth service's list of objects: ")
                       + std::strerror(-step)};
    // BlueZ keeps a device's services and their characteristics below it.
    for (auto const& found : characteristics)
        for (auto& device : devices)
            if (same_ignoring_case(found.uuid, heart_rate_measurement_uuid)
                && found.path.starts_with(device.path + "/")) {
                // The added slash keeps siblings apart: /a/dev_1/service1/char1 is below /a/dev_1,
                // but /a/dev_10/service1/char1 is not. If several match, the last one read stays.
                device.measurement_path = found.path;
                device.offers_heart_rate = true;
            }
    return devices;
}
