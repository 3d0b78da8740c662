// SPDX-License-Identifier: MIT
#include "sensor/link/bluez_objects.hpp"

#include "base/messages.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <systemd/sd-bus.h>

namespace {

// A GATT characteristic as BlueZ lists it, not yet matched to the profile. `service` holds the
// object path of the service it belongs to, not a UUID; a field whose property is absent stays
// empty.
struct characteristic {
    std::string path;
    std::string uuid;
    std::string service;
};

// Kept by path until every object is read, since a characteristic refers to its service by path
// and may be listed before it.
struct service {
    std::string path;
    std::string uuid;
};

// What one walk over a message gathers. `found` is what the callers take; the two lists beside it
// serve to join characteristics to devices. The profile is held by reference and must outlive the
// walk.
struct objects_read {
    gatt_profile const& profile;
    bluez_objects found;
    std::vector<characteristic> characteristics;
    std::vector<service> services;
};

// What BlueZ tells of a device it heard over the air, from the device: a
// name is kept as it may be shown, at most this long (BlueZ keeps 248
// bytes; only an impostor sends more), and a charge or a signal outside what
// the standards allow is no value.
constexpr std::size_t longest_name = 64;
constexpr int lowest_rssi = -127;
constexpr int highest_rssi = 20;
constexpr int highest_percentage = 100;

// Each reader assigns only what it read: a property of another type leaves
// it as it was (read_properties skips such a property).
int read_bool(sd_bus_message* message, bool& into)
{
    // sd-bus writes a "b" as a whole int, so reading straight into a bool would write past it.
    int value = 0;
    int const read = sd_bus_message_read(message, "v", "b", &value);
    if (read > 0)
        into = value != 0;
    return read;
}

// An object path has a D-Bus type of its own, "o": read_string would get -ENXIO for it, and the
// property would be passed over.
int read_path(sd_bus_message* message, std::string& into)
{
    char const* text = nullptr;
    int const read = sd_bus_message_read(message, "v", "o", &text);
    if (read > 0)
        into = text;
    return read;
}

int read_string(sd_bus_message* message, std::string& into)
{
    // The text points into the message and lasts no longer than it does, hence the copy into
    // `into`.
    char const* text = nullptr;
    int const read = sd_bus_message_read(message, "v", "s", &text);
    if (read > 0)
        into = text;
    return read;
}

int read_name(sd_bus_message* message, std::string& into)
{
    char const* text = nullptr;
    int const read = sd_bus_message_read(message, "v", "s", &text);
    if (read > 0)
        into = printable_name(text, longest_name);
    return read;
}

// Whether the advertised service UUIDs hold the profile's service.
int read_service_offer(sd_bus_message* message, gatt_profile const& profile, bluez_device& device)
{
    // If the variant holds something other than "as", this gives -ENXIO with nothing consumed, so
    // read_properties can still pass over the property.
    int step = sd_bus_message_enter_container(message, 'v', "as");
    if (step >= 0)
        step = sd_bus_message_enter_container(message, 'a', "s");
    char const* uuid = nullptr;
    // The loop goes on after a match, because sd-bus refuses to leave an array that is not read to
    // its end. The flag is raised but not lowered: a later UUID that differs leaves it set. At the
    // end of the array the read gives 0, which lets the exits below run.
    while (step >= 0 && (step = sd_bus_message_read(message, "s", &uuid)) > 0)
        device.offers_service =
            device.offers_service || same_ignoring_case(uuid, profile.service_uuid);
    if (step >= 0)
        step = sd_bus_message_exit_container(message);
    if (step >= 0)
        step = sd_bus_message_exit_container(message);
    // A plain 1 for success: 0 would tell read_properties that the value is still unread, and it
    // would skip a value already consumed.
    return step < 0 ? step : 1;
}

int read_device(sd_bus_message* message, gatt_profile const& profile, bluez_device& device)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name == "Address")
            return read_string(message, device.address);
        if (name == "Connected")
            return read_bool(message, device.connected);
        if (name == "Paired")
            return read_bool(message, device.paired);
        if (name == "Trusted")
            return read_bool(message, device.trusted);
        if (name == "ServicesResolved")
            return read_bool(message, device.services_resolved);
        // The alias wins in either order. If Name comes first it fills the empty name and Alias
        // then overwrites it; if Alias comes first, Name finds the name taken, falls through to
        // the last return and is skipped.
        if (name == "Alias" || (name == "Name" && device.name.empty()))
            return read_name(message, device.name);
        if (name == "RSSI") {
            std::int16_t strength = 0;
            int const read = sd_bus_message_read(message, "v", "n", &strength);
            // Both ends count as values: -127 and 20 are kept, while 21 leaves `rssi` as it was. A
            // value out of range has still been consumed, so `read` is returned all the same.
            if (read > 0 && strength >= lowest_rssi && strength <= highest_rssi)
                device.rssi = strength;
            return read;
        }
        return name == "UUIDs" ? read_service_offer(message, profile, device) : 0;
    });
}

} // namespace

// Leaves `percentage` untouched when the property is absent, of another type or above 100: 100 is
// taken, 101 is not. The byte is unsigned, so no lower bound needs a test.
int read_battery_properties(sd_bus_message* message, std::optional<int>& percentage)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name != "Percentage")
            return 0;
        std::uint8_t value = 0;
        int const read = sd_bus_message_read(message, "v", "y", &value);
        if (read > 0 && value <= highest_percentage)
            percentage = value;
        return read;
    });
}

namespace {

// One interface of an object; a device, adapter, service or characteristic
// is added to its list.
int read_interface(sd_bus_message* message, char const* path, char const* interface,
                   objects_read& into)
{
    if (std::strcmp(interface, bluez_device_interface) == 0) {
        // The device joins the list before its properties are read, so that they are filled in
        // place; nothing else is added to the list meanwhile, and back() stays this device.
        into.found.devices.emplace_back().path = path;
        return read_device(message, into.profile, into.found.devices.back());
    }
    if (std::strcmp(interface, bluez_adapter_interface) == 0) {
        // An adapter counts as off until a Powered property says otherwise.
        into.found.adapters.push_back({path, false});
        return read_properties(message, [&](std::string_view name) {
            return name == "Powered" ? read_bool(message, into.found.adapters.back().powered) : 0;
        });
    }
    if (std::strcmp(interface, bluez_service_interface) == 0) {
        into.services.push_back({path, {}});
        return read_properties(message, [&](std::string_view name) {
            return name == "UUID" ? read_string(message, into.services.back().uuid) : 0;
        });
    }
    if (std::strcmp(interface, bluez_characteristic_interface) == 0) {
        into.characteristics.push_back({path, {}, {}});
        return read_properties(message, [&](std::string_view name) {
            auto& read = into.characteristics.back();
            if (name == "UUID")
                return read_string(message, read.uuid);
            return name == "Service" ? read_path(message, read.service) : 0;
        });
    }
    // An interface of no interest must still have its properties consumed, or the caller could not
    // leave the dictionary entry around them.
    return sd_bus_message_skip(message, "a{sv}");
}

// One object path's interfaces. A battery is the device's of that path,
// which comes before it or after.
int read_object(sd_bus_message* message, objects_read& into,
                std::vector<std::pair<std::string, int>>& batteries,
                std::string* object_path = nullptr)
{
    char const* path = nullptr;
    int step = sd_bus_message_read(message, "o", &path);
    if (step < 0)
        return step;
    // Copied at once, before the interfaces are read, for a caller that needs the path even when
    // none of them is of interest.
    if (object_path != nullptr)
        *object_path = path;
    step = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
    while (step >= 0 && (step = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
        char const* interface = nullptr;
        step = sd_bus_message_read(message, "s", &interface);
        if (step < 0)
            return step;
        // A charge is set aside with its path rather than put into a device, whose entry may not
        // exist yet.
        if (std::strcmp(interface, bluez_battery_interface) == 0) {
            std::optional<int> percentage;
            step = read_battery_properties(message, percentage);
            if (percentage)
                batteries.emplace_back(path, *percentage);
        } else {
            step = read_interface(message, path, interface, into);
        }
        if (step >= 0)
            step = sd_bus_message_exit_container(message);
    }
    // The loop ends with 0 once the interfaces are used up; what is left is to step out of their
    // array. The entry around the whole object, if there is one, is the caller's to leave.
    return step < 0 ? step : sd_bus_message_exit_container(message);
}

// BlueZ keeps a device's services below it, and their characteristics
// below them; a characteristic counts only where its service is the
// profile's service of the same device.
void find_characteristics(objects_read& read)
{
    for (auto const& found : read.characteristics) {
        if (!same_ignoring_case(found.uuid, read.profile.characteristic_uuid))
            continue;
        // The characteristic names its service by object path, so the service is looked up by path
        // and its UUID checked afterwards.
        auto const within = std::ranges::find(read.services, found.service, &service::path);
        // The added slash makes the prefix end at a whole path element: a service "/d/s1" does not
        // claim "/d/s10/c2", which starts with "/d/s1" but not with "/d/s1/".
        if (within == read.services.end()
            || !same_ignoring_case(within->uuid, read.profile.service_uuid)
            || !found.path.starts_with(within->path + "/"))
            continue;
        for (auto& device : read.found.devices)
            if (within->path.starts_with(device.path + "/")) {
                // Where several characteristics of one device match, the last one listed is kept.
                device.characteristic_path = found.path;
                // Finding the service among the objects proves the offer, even if the device's
                // UUIDs property did not list it.
                device.offers_service = true;
            }
    }
}

// Keeps "became false" apart from "not mentioned": `into` is set when a bool was read and
// otherwise stays as it was.
int read_bool_change(sd_bus_message* message, std::optional<bool>& into)
{
    bool value = false;
    int const read = read_bool(message, value);
    if (read > 0)
        into = value;
    return read;
}

} // namespace

// Texts of different length are unequal; "180D" and "180d" are equal. The casts are needed because
// std::tolower is undefined for a negative char.
bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x))
               == std::tolower(static_cast<unsigned char>(y));
    });
}

// Walks an a{sv} and hands each name to `take` with the message standing at its value. `take` must
// return a positive number once it has consumed the value, and 0 or -ENXIO only if it left it
// untouched, for then the value is skipped here. Another negative number ends the walk and is
// returned.
int read_properties(sd_bus_message* message, std::function<int(std::string_view name)> const& take)
{
    int step = sd_bus_message_enter_container(message, 'a', "{sv}");
    while (step >= 0 && (step = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        char const* name = nullptr;
        step = sd_bus_message_read(message, "s", &name);
        if (step >= 0)
            step = take(name);
        // Not wanted, or of another type than BlueZ gives it: that property
        // alone is passed over.
        if (step == 0 || step == -ENXIO)
            step = sd_bus_message_skip(message, "v");
        if (step >= 0)
            step = sd_bus_message_exit_container(message);
    }
    return step < 0 ? step : sd_bus_message_exit_container(message);
}

result<bluez_objects> read_objects(sd_bus_message* reply, gatt_profile const& profile)
{
    objects_read read{profile, {}, {}, {}};
    std::vector<std::pair<std::string, int>> batteries;
    int step = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (step >= 0 && (step = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        step = read_object(reply, read, batteries);
        if (step >= 0)
            step = sd_bus_message_exit_container(reply);
    }
    if (step >= 0)
        step = sd_bus_message_exit_container(reply);
    if (step < 0)
        return failure{std::string("the Bluetooth service's list of objects: ")
                       + std::strerror(-step)};
    // Both joins wait until the whole list is read, since they look up objects by path and the
    // objects may come in whatever order.
    find_characteristics(read);
    // A charge whose path belongs to no listed device is dropped.
    for (auto const& [path, percentage] : batteries)
        for (auto& device : read.found.devices)
            if (device.path == path)
                device.battery = percentage;
    return std::move(read.found);
}

result<bluez_added> read_objects_added(sd_bus_message* message, gatt_profile const& profile)
{
    objects_read read{profile, {}, {}, {}};
    std::vector<std::pair<std::string, int>> batteries;
    bluez_added added;
    // The signal carries a single object at its top level, so there is no outer array or entry to
    // enter as in read_objects.
    if (int const step = read_object(message, read, batteries, &added.path); step < 0)
        return failure{std::string("a new object of the Bluetooth service: ")
                       + std::strerror(-step)};
    // With one object there is at most one device and one adapter to take. Characteristics are not
    // joined to a device here, as that needs the objects of both.
    if (!read.found.devices.empty())
        added.device = std::move(read.found.devices.front());
    if (!read.found.adapters.empty())
        added.adapter = std::move(read.found.adapters.front());
    return added;
}

result<bluez_removed> read_objects_removed(sd_bus_message* message)
{
    char const* path = nullptr;
    int step = sd_bus_message_read(message, "o", &path);
    bluez_removed removed;
    if (step >= 0) {
        removed.path = path;
        step = sd_bus_message_enter_container(message, 'a', "s");
    }
    char const* interface = nullptr;
    // One adapter interface among those removed is enough to set the flag; the path is reported
    // whichever interfaces went.
    while (step >= 0 && (step = sd_bus_message_read(message, "s", &interface)) > 0)
        removed.adapter = removed.adapter || std::strcmp(interface, bluez_adapter_interface) == 0;
    if (step < 0)
        return failure{std::string("an object the Bluetooth service removed: ")
                       + std::strerror(-step)};
    return removed;
}

result<std::string> read_changed_interface(sd_bus_message* message)
{
    char const* interface = nullptr;
    // Reads just the interface name and leaves the message at the changed properties, so this must
    // come before one of the read_..._change functions. A read of 0 carries no error number, so
    // EBADMSG stands for it.
    if (int const read = sd_bus_message_read(message, "s", &interface); read <= 0)
        return failure{std::string("a change of properties: ")
                       + std::strerror(read < 0 ? -read : EBADMSG)};
    return std::string(interface);
}

// Properties that the message does not mention leave their optionals as they were, so the caller
// can tell what changed.
int read_adapter_change(sd_bus_message* message, adapter_change& change)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name == "Powered")
            return read_bool_change(message, change.powered);
        return name == "Discovering" ? read_bool_change(message, change.discovering) : 0;
    });
}

int read_device_change(sd_bus_message* message, device_change& change)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name == "Connected")
            return read_bool_change(message, change.connected);
        return name == "ServicesResolved" ? read_bool_change(message, change.services_resolved) : 0;
    });
}

int read_characteristic_change(sd_bus_message* message, characteristic_change& change)
{
    return read_properties(message, [&](std::string_view name) -> int {
        if (name == "Notifying")
            return read_bool_change(message, change.notifying);
        if (name != "Value")
            return 0;
        void const* bytes = nullptr;
        std::size_t size = 0;
        int step = sd_bus_message_enter_container(message, 'v', "ay");
        // Reads the array in one step, entering and leaving it, so the variant alone is left to
        // exit. The bytes belong to the message and are copied below.
        if (step >= 0)
            step = sd_bus_message_read_array(message, 'y', &bytes, &size);
        if (step >= 0) {
            auto const* first = static_cast<std::uint8_t const*>(bytes);
            // An empty array gives a value of no bytes, which differs from no value at all.
            change.value.emplace(first, first + size);
            step = sd_bus_message_exit_container(message);
        }
        return step < 0 ? step : 1;
    });
}

// Updates a device in place: fields whose properties are not in the message keep what the caller
// had in them.
int read_device_properties(sd_bus_message* message, gatt_profile const& profile,
                           bluez_device& device)
{
    return read_device(message, profile, device);
}

std::optional<std::string> read_new_owner(sd_bus_message* message, char const* name)
{
    char const* sender = sd_bus_message_get_sender(message);
    char const* told = nullptr;
    char const* old_owner = nullptr;
    char const* new_owner = nullptr;
    // The sender is checked before anything is read. The bus itself sends under this name, while
    // other clients' messages bear their unique names, so none of them can announce an owner.
    if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0
        || sd_bus_message_read(message, "sss", &told, &old_owner, &new_owner) < 0
        || std::strcmp(told, name) != 0)
        return std::nullopt;
    // An empty text means that the name has no owner any more; std::nullopt means that the message
    // was not a readable notice about this name.
    return std::string(new_owner);
}
