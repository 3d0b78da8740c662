// SPDX-License-Identifier: MIT
// What BlueZ sends, as hb_sim reads it: the fuzzer's bytes build the
// message, an answer to GetManagedObjects (a{oa{sa{sv}}}), an
// InterfacesAdded signal (oa{sa{sv}}) or a PropertiesChanged signal
// (sa{sv}as), of the objects, interfaces and properties that BlueZ or anyone
// standing in for it might send, as often as not with a value of the wrong
// type.
#include "sensor/link/bluez_objects.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

// The fuzzer's bytes, taken one at a time; zeros once they run out.
class bytes {
public:
    // Keeps only the pointer and never copies, so the data must outlive this object.
    bytes(std::uint8_t const* data, std::size_t size) : data_(data), size_(size) {}
    // Reading past the end is allowed, so a half-built message can still be finished: a zero picks
    // the first entry of a list, selects case 0 and gives the loops below a count of 0.
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    [[nodiscard]] bool left() const { return at_ < size_; }
    template <std::size_t count>
    char const* pick(std::array<char const*, count> const& choices)
    {
        // The remainder keeps the index inside the array whatever the byte; byte 7 of five choices
        // picks index 2.
        return choices[next() % count];
    }

private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::array<char const*, 8> paths = {
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A",
    "/org/bluez/hci1/dev_C0_FF_EE_00_00_0A",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0B",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service000c",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service000c/char000d",
    "/"};
// Every interface whose properties hb_sim reads, and one it does not.
constexpr std::array<char const*, 6> interfaces = {
    "org.bluez.Device1",      "org.bluez.GattCharacteristic1",
    "org.bluez.GattService1", "org.bluez.Adapter1",
    "org.bluez.Battery1",     "org.freedesktop.DBus.Properties"};
// Every property that hb_sim reads of them, and one it does not.
constexpr std::array<char const*, 17> names = {
    "Address",    "Connected", "Paired",  "Trusted",     "ServicesResolved",
    "UUIDs",      "UUID",      "Service", "Name",        "Alias",
    "Value",      "RSSI",      "Powered", "Discovering", "Notifying",
    "Percentage", "Class"};
constexpr std::array<char const*, 5> texts = {
    "C0:FF:EE:00:00:0A", "0000180d-0000-1000-8000-00805f9b34fb",
    "00002a37-0000-1000-8000-00805f9b34fb", "", "\x1b[2J\nhb_sim: forged"};

int append_value(sd_bus_message* message, bytes& input)
{
    switch (input.next() % 9) {
    case 0:
        return sd_bus_message_append(message, "v", "s", input.pick(texts));
    case 1:
        return sd_bus_message_append(message, "v", "b", input.next() % 2);
    case 2:
        return sd_bus_message_append(message, "v", "as", 2, input.pick(texts), input.pick(texts));
    case 3: {
        std::array<std::uint8_t, 4> const value{input.next(), input.next(), input.next(),
                                                input.next()};
        int step = sd_bus_message_open_container(message, 'v', "ay");
        if (step >= 0)
            step = sd_bus_message_append_array(message, 'y', value.data(), input.next() % 5);
        return step < 0 ? step : sd_bus_message_close_container(message);
    }
    case 4:
        return sd_bus_message_append(message, "v", "o", input.pick(paths));
    case 5:
        return sd_bus_message_append(message, "v", "y", input.next());
    case 6:
        return sd_bus_message_append(message, "v", "u", static_cast<std::uint32_t>(input.next()));
    case 7:
        return sd_bus_message_append(message, "v", "a{sv}", 1, "Percentage", "y", input.next());
    default:
        return sd_bus_message_append(message, "v", "n", static_cast<std::int16_t>(input.next()));
    }
}

// Appends an a{sv} of 0 to 4 entries. Names are drawn independently, so the same one can appear
// twice in a dictionary.
int append_properties(sd_bus_message* message, bytes& input)
{
    int step = sd_bus_message_open_container(message, 'a', "{sv}");
    for (int i = input.next() % 5; step >= 0 && i > 0; --i) {
        step = sd_bus_message_open_container(message, 'e', "sv");
        if (step >= 0)
            step = sd_bus_message_append(message, "s", input.pick(names));
        if (step >= 0)
            step = append_value(message, input);
        if (step >= 0)
            step = sd_bus_message_close_container(message);
    }
    // After a failure the containers stay open; the caller then neither seals nor reads the
    // message.
    return step < 0 ? step : sd_bus_message_close_container(message);
}

// An object's path and its interfaces, oa{sa{sv}}.
int append_object(sd_bus_message* message, bytes& input)
{
    int step = sd_bus_message_append(message, "o", input.pick(paths));
    if (step >= 0)
        step = sd_bus_message_open_container(message, 'a', "{sa{sv}}");
    for (int i = input.next() % 3; step >= 0 && i > 0; --i) {
        step = sd_bus_message_open_container(message, 'e', "sa{sv}");
        if (step >= 0)
            step = sd_bus_message_append(message, "s", input.pick(interfaces));
        if (step >= 0)
            step = append_properties(message, input);
        if (step >= 0)
            step = sd_bus_message_close_container(message);
    }
    return step < 0 ? step : sd_bus_message_close_container(message);
}

int append_objects(sd_bus_message* message, bytes& input)
{
    int step = sd_bus_message_open_container(message, 'a', "{oa{sa{sv}}}");
    while (step >= 0 && input.left()) {
        step = sd_bus_message_open_container(message, 'e', "oa{sa{sv}}");
        if (step >= 0)
            step = append_object(message, input);
        if (step >= 0)
            step = sd_bus_message_close_container(message);
    }
    return step < 0 ? step : sd_bus_message_close_container(message);
}

// A PropertiesChanged signal's body: the interface, what changed and what
// was invalidated.
int append_changes(sd_bus_message* message, bytes& input, char const* interface)
{
    int step = sd_bus_message_append(message, "s", interface);
    if (step >= 0)
        step = append_properties(message, input);
    if (step >= 0)
        step = sd_bus_message_append(message, "as", 1, input.pick(names));
    return step;
}

// What hb_sim keeps of a device stays within what may be shown: a name of 64
// bytes at most, with nothing that a terminal takes for a control, a charge
// of 0 to 100 % and a signal of -127 to 20 dBm; a measurement only within a
// heart-rate service.
bool as_told(bluez_device const& device)
{
    bool const name_shown =
        device.name.size() <= 64 && std::ranges::none_of(device.name, [](char c) {
            auto const byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        });
    return name_shown && (!device.battery || (*device.battery >= 0 && *device.battery <= 100))
           && (!device.rssi || (*device.rssi >= -127 && *device.rssi <= 20))
           && (!device.characteristic_path || device.offers_service);
}

// What each kind of message is, as hb_sim takes it.
enum class kind {
    objects,
    interfaces_added,
    interfaces_removed,
    device_changed,
    battery_changed,
    adapter_changed,
    characteristic_changed,
    count
};

// Reads the message as hb_sim reads one of its kind.
void read_as(kind read, sd_bus_message* message)
{
    switch (read) {
    case kind::objects:
        if (auto const objects = read_objects(message, heart_rate_profile))
            for (auto const& device : objects->devices)
                if (!as_told(device))
                    std::abort();
        break;
    case kind::interfaces_added:
        if (auto const added = read_objects_added(message, heart_rate_profile);
            added && added->device && !as_told(*added->device))
            std::abort();
        break;
    case kind::interfaces_removed:
        std::ignore = read_objects_removed(message);
        break;
    case kind::device_changed: {
        bluez_device device;
        device_change change;
        if (read_changed_interface(message))
            std::ignore = read_device_properties(message, heart_rate_profile, device);
        if (sd_bus_message_rewind(message, 1) >= 0 && read_changed_interface(message))
            std::ignore = read_device_change(message, change);
        break;
    }
    case kind::adapter_changed: {
        adapter_change change;
        if (read_changed_interface(message))
            std::ignore = read_adapter_change(message, change);
        break;
    }
    case kind::characteristic_changed: {
        characteristic_change change;
        if (read_changed_interface(message))
            std::ignore = read_characteristic_change(message, change);
        break;
    }
    case kind::battery_changed: {
        std::optional<int> percentage;
        if (sd_bus_message_skip(message, "s") >= 0)
            std::ignore = read_battery_properties(message, percentage);
        break;
    }
    case kind::count:
        break;
    }
}

// A bus that makes messages; nothing is sent on it.
sd_bus* message_maker()
{
    // Made on the first call and shared by all later inputs, so that no sockets are opened for
    // each one.
    static sd_bus* const bus = [] {
        std::array<int, 2> ends{};
        sd_bus* made = nullptr;
        // One end serves the bus for both reading and writing; the other stays open for the life
        // of the process.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0
            || sd_bus_new(&made) < 0 || sd_bus_set_fd(made, ends[0], ends[0]) < 0
            || sd_bus_start(made) < 0)
            std::abort();
        return made;
    }();
    return bus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    bytes input(data, size);
    auto const read = static_cast<kind>(input.next() % static_cast<int>(kind::count));
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(message_maker(), &message, "org.bluez", "/",
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        < 0)
        std::abort();
    int built = 0;
    // Now and then a message that is not of its kind at all.
    if (input.next() % 16 == 0) {
        built = sd_bus_message_append(message, "s", input.pick(texts));
    } else {
        switch (read) {
        case kind::objects:
            built = append_objects(message, input);
            break;
        case kind::interfaces_added:
            built = append_object(message, input);
            break;
        case kind::device_changed:
            built = append_changes(message, input, "org.bluez.Device1");
            break;
        case kind::battery_changed:
            built = append_changes(message, input, "org.bluez.Battery1");
            break;
        case kind::interfaces_removed:
            built = sd_bus_message_append(message, "oas", input.pick(paths), 2,
                                          input.pick(interfaces), input.pick(interfaces));
            break;
        case kind::adapter_changed:
            built = append_changes(message, input, "org.bluez.Adapter1");
            break;
        case kind::characteristic_changed:
            built = append_changes(message, input, "org.bluez.GattCharacteristic1");
            break;
        case kind::count:
            break;
        }
    }
    if (built >= 0 && sd_bus_message_seal(message, 1, 0) >= 0
        && sd_bus_message_rewind(message, 1) >= 0)
        read_as(read, message);
    sd_bus_message_unref(message);
    return 0;
}
