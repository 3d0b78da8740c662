// SPDX-License-Identifier: MIT
// BlueZ's answer to GetManagedObjects, as hb_sim reads it: the fuzzer's
// bytes build the message, an a{oa{sa{sv}}} of objects, interfaces and
// properties that BlueZ or anyone standing in for it might send, now and
// then with a value of the wrong type.
#include "sensor/bluez_objects.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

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

constexpr std::array<char const*, 5> paths = {
    "/org/bluez/hci0", "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service000c",
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_0A/service000c/char000d", "/"};
constexpr std::array<char const*, 5> interfaces = {
    "org.bluez.Device1", "org.bluez.GattCharacteristic1", "org.bluez.GattService1",
    "org.bluez.Adapter1", "org.freedesktop.DBus.Properties"};
constexpr std::array<char const*, 8> names = {"Address", "Connected", "UUIDs", "UUID",
                                              "Service", "Name",      "Value", "RSSI"};
constexpr std::array<char const*, 4> texts = {"C0:FF:EE:00:00:0A",
                                              "0000180d-0000-1000-8000-00805f9b34fb",
                                              "00002a37-0000-1000-8000-00805f9b34fb", ""};

// Appends one variant whose type is drawn without regard to the property's name, which is how
// "Connected" may come to hold a string. Like the builders below, it returns a negative number on
// failure, as sd-bus does.
int append_value(sd_bus_message* message, bytes& input)
{
    switch (input.next() % 6) {
    case 0:
        return sd_bus_message_append(message, "v", "s", input.pick(texts));
    case 1:
        // The type "b" is read from the argument list as an int, to which the remainder is
        // promoted.
        return sd_bus_message_append(message, "v", "b", input.next() % 2);
    case 2:
        // The 2 is the number of elements, which sd-bus expects ahead of the strings of an array.
        return sd_bus_message_append(message, "v", "as", 2, input.pick(texts), input.pick(texts));
    case 3: {
        // Braces evaluate from left to right, so the bytes keep their order. Four are taken even
        // when fewer are sent.
        std::array<std::uint8_t, 4> const value{input.next(), input.next(), input.next(),
                                                input.next()};
        int step = sd_bus_message_open_container(message, 'v', "ay");
        // The length is 0 to 4, so it covers empty and short values and never passes the end of
        // the array.
        if (step >= 0)
            step = sd_bus_message_append_array(message, 'y', value.data(), input.next() % 5);
        return step < 0 ? step : sd_bus_message_close_container(message);
    }
    case 4:
        return sd_bus_message_append(message, "v", "o", input.pick(paths));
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

int append_objects(sd_bus_message* message, bytes& input)
{
    int step = sd_bus_message_open_container(message, 'a', "{oa{sa{sv}}}");
    // Ends because each round takes at least one byte, for the path. If the bytes run out inside
    // an object, zeros complete it; with none left at the start, the array is empty.
    while (step >= 0 && input.left()) {
        step = sd_bus_message_open_container(message, 'e', "oa{sa{sv}}");
        if (step >= 0)
            step = sd_bus_message_append(message, "o", input.pick(paths));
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
        // Closes the array of interfaces first, then the object's own entry, the reverse of the
        // order in which they were opened.
        if (step >= 0)
            step = sd_bus_message_close_container(message);
        if (step >= 0)
            step = sd_bus_message_close_container(message);
    }
    return step < 0 ? step : sd_bus_message_close_container(message);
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
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(message_maker(), &message, "org.bluez", "/",
                                       "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")
        < 0)
        std::abort();
    // Now and then a reply that is not the list at all.
    int const built = input.next() % 16 == 0
                          ? sd_bus_message_append(message, "s", input.pick(texts))
                          : append_objects(message, input);
    // A message must be sealed before it can be read, and the rewind puts the reader back at its
    // start. An input that sd-bus refuses to build is passed over, not reported.
    if (built >= 0 && sd_bus_message_seal(message, 1, 0) >= 0
        && sd_bus_message_rewind(message, 1) >= 0) {
        auto const objects = objects_of(message);
        // Refusing the reply is a valid outcome. If it is accepted, a device with a measurement
        // path must also be one that offers heart rate.
        if (objects)
            for (auto const& device : objects->devices)
                if (device.measurement_path && !device.offers_heart_rate)
                    std::abort();
    }
    sd_bus_message_unref(message);
    return 0;
}
