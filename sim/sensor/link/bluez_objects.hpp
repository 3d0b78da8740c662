// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sd_bus_message;

inline constexpr char bluez_name[] = "org.bluez";
inline constexpr char bluez_device_interface[] = "org.bluez.Device1";
inline constexpr char bluez_characteristic_interface[] = "org.bluez.GattCharacteristic1";
inline constexpr char bluez_service_interface[] = "org.bluez.GattService1";
inline constexpr char bluez_adapter_interface[] = "org.bluez.Adapter1";
inline constexpr char bluez_battery_interface[] = "org.bluez.Battery1";

// A device as BlueZ tells of it, with what matters to a sensor of one
// profile.
struct bluez_device {
    std::string path = {};
    std::string address = {};
    bool connected = false;
    bool paired = false;
    bool trusted = false;
    // Whether BlueZ has found its services since it connected; until then
    // its characteristics cannot be used.
    bool services_resolved = false;
    // Its battery's charge in percent, where BlueZ offers it.
    std::optional<int> battery = {};
    // As a scan saw it: its signal in dBm and its name.
    std::optional<int> rssi = {};
    std::string name = {};
    // The profile's characteristic, once its services are known to BlueZ,
    // which is while it is connected.
    std::optional<std::string> characteristic_path = {};
    // Whether it offers the profile's service, as its services or its
    // advertised service UUIDs say.
    bool offers_service = false;
};

// An adapter, a laptop's own or a dongle.
struct bluez_adapter {
    std::string path;
    bool powered = false;
};

// What a reply to ObjectManager.GetManagedObjects holds.
struct bluez_objects {
    std::vector<bluez_device> devices = {};
    std::vector<bluez_adapter> adapters = {};
};

// The devices and adapters of a reply to ObjectManager.GetManagedObjects. A
// characteristic counts as a device's only within the profile's service of
// that device.
[[nodiscard]] result<bluez_objects> read_objects(sd_bus_message* reply,
                                                 gatt_profile const& profile);

// What an InterfacesAdded signal adds, at its path: a device, an adapter,
// or neither, as a device's service.
struct bluez_added {
    std::string path;
    std::optional<bluez_device> device;
    std::optional<bluez_adapter> adapter;
};
[[nodiscard]] result<bluez_added> read_objects_added(sd_bus_message* message,
                                                     gatt_profile const& profile);

// What an InterfacesRemoved signal takes away.
struct bluez_removed {
    std::string path;
    bool adapter = false;
};
[[nodiscard]] result<bluez_removed> read_objects_removed(sd_bus_message* message);

// The interface whose properties a PropertiesChanged signal tells, read up
// to the properties themselves.
[[nodiscard]] result<std::string> read_changed_interface(sd_bus_message* message);

// The changes in an a{sv} of properties of each kind of object: what was
// not told stays none.
struct adapter_change {
    std::optional<bool> powered;
    std::optional<bool> discovering;
};
struct device_change {
    std::optional<bool> connected;
    std::optional<bool> services_resolved;
};
struct characteristic_change {
    std::optional<std::vector<std::uint8_t>> value;
    std::optional<bool> notifying;
};
[[nodiscard]] int read_adapter_change(sd_bus_message* message, adapter_change& change);
[[nodiscard]] int read_device_change(sd_bus_message* message, device_change& change);
[[nodiscard]] int read_characteristic_change(sd_bus_message* message,
                                             characteristic_change& change);
// The charge in an a{sv} of Battery1's properties, if they hold it.
[[nodiscard]] int read_battery_properties(sd_bus_message* message, std::optional<int>& percentage);
// Updates the device from an a{sv} of Device1's properties that changed.
[[nodiscard]] int read_device_properties(sd_bus_message* message, gatt_profile const& profile,
                                         bluez_device& device);

// A NameOwnerChanged signal of the bus, sent by the bus itself, for `name`:
// its new owner, empty when it has gone; none for any other signal.
[[nodiscard]] std::optional<std::string> read_new_owner(sd_bus_message* message, char const* name);

// Reads an a{sv} of properties: `take` reads the variant of each name it
// wants and returns 1, or 0 for the variant to be skipped; negative is an
// error, as sd-bus tells them.
[[nodiscard]] int read_properties(sd_bus_message* message,
                                  std::function<int(std::string_view name)> const& take);

// Whether two Bluetooth addresses or UUIDs are the same, whatever the
// letter case.
[[nodiscard]] bool same_ignoring_case(std::string_view a, std::string_view b);
