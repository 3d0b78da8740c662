// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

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
inline constexpr char heart_rate_service_uuid[] = "0000180d-0000-1000-8000-00805f9b34fb";
inline constexpr char heart_rate_measurement_uuid[] = "00002a37-0000-1000-8000-00805f9b34fb";

// A device as BlueZ tells of it, with what matters to a heart rate.
struct bluez_device {
    std::string path;
    std::string address;
    bool connected = false;
    bool paired = false;
    // Whether BlueZ has found its services since it connected; until then
    // its characteristics cannot be used.
    bool services_resolved = false;
    // Its battery's charge in percent, where BlueZ offers it.
    std::optional<int> battery;
    // As a scan saw it: its signal in dBm and its name.
    std::optional<int> rssi;
    std::string name;
    // Its Heart Rate Measurement characteristic, once its services are known
    // to BlueZ, which is while it is connected.
    std::optional<std::string> measurement_path;
    // Whether it offers a heart rate, as its services or its advertised
    // service UUIDs say.
    bool offers_heart_rate = false;
};

// An adapter, a laptop's own or a dongle.
struct bluez_adapter {
    std::string path;
    bool powered = false;
};

// What a reply to ObjectManager.GetManagedObjects holds.
struct bluez_objects {
    std::vector<bluez_device> devices;
    std::vector<bluez_adapter> adapters;
};

// The devices and adapters of a reply to ObjectManager.GetManagedObjects. A
// characteristic counts as a device's measurement only within a heart-rate
// service of that device.
[[nodiscard]] result<bluez_objects> objects_of(sd_bus_message* reply);
// The device of an InterfacesAdded signal, read past its path; a failure
// if the object is no device.
[[nodiscard]] result<bluez_device> device_added(sd_bus_message* message);
// The charge in an a{sv} of Battery1's properties, if they hold it.
[[nodiscard]] int read_battery_properties(sd_bus_message* message, std::optional<int>& percentage);
// Updates the device from an a{sv} of Device1's properties that changed.
[[nodiscard]] int read_device_properties(sd_bus_message* message, bluez_device& device);

// Reads an a{sv} of properties: `take` reads the variant of each name it
// wants and returns 1, or 0 for the variant to be skipped; negative is an
// error, as sd-bus tells them.
[[nodiscard]] int read_properties(sd_bus_message* message,
                                  std::function<int(std::string_view name)> const& take);

// Whether two Bluetooth addresses or UUIDs are the same, whatever the
// letter case.
[[nodiscard]] bool same_ignoring_case(std::string_view a, std::string_view b);
