// SPDX-License-Identifier: MIT
// The owner's rule, in process: which device is taken of those seen, which
// object of a device that several adapters know, and what the adapters'
// discovery knows of them.
#include "named_case.hpp"
#include "sensor/link/bus.hpp"
#include "sensor/link/device_choice.hpp"
#include "sensor/link/discovery.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A device's object path lies below its adapter's, so these two strings serve both as adapter
// paths and as the prefixes that show which adapter an object belongs to.
constexpr char hci0[] = "/org/bluez/hci0";
constexpr char hci1[] = "/org/bluez/hci1";

// A device of the heart-rate profile, as BlueZ tells of it.
struct seen {
    char const* address;
    // No value stands for a device known without a signal: a paired one at nullopt counts as out
    // of reach while a stranger at -57 is heard.
    std::optional<int> rssi;
    bool paired = false;
    bool trusted = false;
    bool connected = false;
    // Being last, it needs the three flags before it spelt out in a row that names hci1.
    char const* adapter = hci0;
};

bluez_device device_of(seen const& one)
{
    // The path is the adapter's, then the address with its colons replaced: AA:00:00:00:00:01 on
    // hci0 gives /org/bluez/hci0/dev_AA_00_00_00_00_01. The adapter paths hold no colon, so the
    // loop may run over the whole string.
    std::string path = std::string(one.adapter) + "/dev_" + one.address;
    for (auto& c : path)
        c = c == ':' ? '_' : c;
    // The address keeps its colons and its case, unlike the path. Each device offers the service,
    // so no case turns on that.
    return {.path = path,
            .address = one.address,
            .connected = one.connected,
            .paired = one.paired,
            .trusted = one.trusted,
            .rssi = one.rssi,
            .offers_service = true};
}

std::vector<bluez_device> devices_of(std::vector<seen> const& seen_devices)
{
    std::vector<bluez_device> devices;
    devices.reserve(seen_devices.size());
    for (auto const& one : seen_devices)
        devices.push_back(device_of(one));
    return devices;
}

// Keeps the order of the pointers, so that comparing the result also checks the ranking. The
// devices pointed to must still exist.
std::vector<std::string> addresses_of(std::vector<bluez_device const*> const& devices)
{
    std::vector<std::string> addresses;
    addresses.reserve(devices.size());
    for (auto const* device : devices)
        addresses.push_back(device->address);
    return addresses;
}

struct choice_case : named_case {
    std::vector<seen> devices;
    // The strap served before, if any.
    char const* preferred = "";
    // The one taken, or nullptr; those listed as several, strongest first;
    // those passed over while the owner's is waited for.
    char const* taken = nullptr;
    // The defaults let a row stop early; a list left out is still checked, and must then be empty.
    std::vector<std::string> several = {};
    std::vector<std::string> waiting = {};
};

// Signals are in negative numbers, the nearer to zero the stronger: of -80 and -60, the second
// device is listed first. Where no device has a signal, the expected list keeps the order in which
// they were given.
std::vector<choice_case> const choice_cases = {
    {{"NoneSeen"}, {}},
    {{"OneAloneInReach"}, {{"AA:00:00:00:00:01", -70}}, "", "AA:00:00:00:00:01"},
    {{"SeveralUnknown"},
     {{"AA:00:00:00:00:01", -80}, {"AA:00:00:00:00:02", -60}},
     "",
     nullptr,
     {"AA:00:00:00:00:02", "AA:00:00:00:00:01"}},
    {{"PairedBeforeAStrongerStranger"},
     {{"AA:00:00:00:00:01", -40}, {"AA:00:00:00:00:02", -85, true}},
     "",
     "AA:00:00:00:00:02"},
    {{"TrustedThoughNotPaired"},
     {{"AA:00:00:00:00:01", -40}, {"AA:00:00:00:00:02", -85, false, true}},
     "",
     "AA:00:00:00:00:02"},
    {{"ServedBeforeInAnyCase"},
     {{"AA:00:00:00:00:01", -40}, {"aa:00:00:00:00:02", -85}},
     "AA:00:00:00:00:02",
     "aa:00:00:00:00:02"},
    {{"OwnersAsleepWhileAStrangersInReach"},
     {{"AA:00:00:00:00:01", -57}, {"AA:00:00:00:00:02", std::nullopt, true}},
     "",
     nullptr,
     {},
     {"AA:00:00:00:00:01"}},
    {{"ServedBeforeNotInReach"},
     {{"AA:00:00:00:00:01", -57}},
     "AA:00:00:00:00:09",
     nullptr,
     {},
     {"AA:00:00:00:00:01"}},
    {{"OneSeenByTwoAdaptersIsOne"},
     {{"AA:00:00:00:00:01", -70}, {"AA:00:00:00:00:01", -75, false, false, false, hci1}},
     "",
     "AA:00:00:00:00:01"},
    {{"NoneWithASignalCountAll"},
     {{"AA:00:00:00:00:01", std::nullopt}, {"AA:00:00:00:00:02", std::nullopt}},
     "",
     nullptr,
     {"AA:00:00:00:00:01", "AA:00:00:00:00:02"}},
};

class sensor_device_choice : public ::testing::TestWithParam<choice_case> {};

TEST_P(sensor_device_choice, TakesTheOwnersOrOneAlone)
{
    auto const& sample = GetParam();
    // The choice holds pointers to devices, so the vector is kept in a local that lasts until the
    // final check.
    auto const devices = devices_of(sample.devices);
    auto const choice = choose_device(devices, sample.preferred);
    if (sample.taken == nullptr) {
        // The message is evaluated only if the check fails, which is when the pointer is not null.
        EXPECT_EQ(choice.taken, nullptr) << "took " << choice.taken->address;
    } else {
        // Must end the test on null, since the next line dereferences the pointer.
        ASSERT_NE(choice.taken, nullptr);
        EXPECT_EQ(choice.taken->address, sample.taken);
    }
    // Both lists are compared in every case, so a device taken must not also leave others listed
    // as several or waiting.
    EXPECT_EQ(addresses_of(choice.several), sample.several);
    EXPECT_EQ(addresses_of(choice.waiting), sample.waiting);
}

// The empty first argument leaves the test names without a prefix. GoogleTest needs the case names
// to be unique, of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, sensor_device_choice, ::testing::ValuesIn(choice_cases),
                         case_name<choice_case>);

struct known_case : named_case {
    std::vector<seen> devices;
    std::vector<bluez_adapter> adapters;
    // The object that last failed to connect, by its adapter.
    char const* failed = nullptr;
    // The adapter of the object taken, or nullptr for none.
    char const* taken;
};

// Where two objects share the address, their signals are equal and the expected one comes second.
// Taking simply the first would therefore fail: in the last row only the connected flag sets
// hci1's object apart.
std::vector<known_case> const known_cases = {
    {{"NotKnown"}, {{"AA:00:00:00:00:02", -60}}, {{hci0, true}}, nullptr, nullptr},
    {{"TheOnlyOne"}, {{"AA:00:00:00:00:01", -60}}, {{hci0, true}}, nullptr, hci0},
    {{"OfThePoweredAdapter"},
     {{"AA:00:00:00:00:01", -60}, {"AA:00:00:00:00:01", -60, false, false, false, hci1}},
     {{hci0, false}, {hci1, true}},
     nullptr,
     hci1},
    {{"NotTheOneThatFailed"},
     {{"AA:00:00:00:00:01", -60}, {"AA:00:00:00:00:01", -60, false, false, false, hci1}},
     {{hci0, true}, {hci1, true}},
     hci0,
     hci1},
    {{"TheConnectedOne"},
     {{"AA:00:00:00:00:01", -60}, {"AA:00:00:00:00:01", -60, false, false, true, hci1}},
     {{hci0, true}, {hci1, true}},
     nullptr,
     hci1},
};

class sensor_known_device : public ::testing::TestWithParam<known_case> {};

TEST_P(sensor_known_device, IsTheObjectToConnect)
{
    auto const& sample = GetParam();
    bluez_objects objects{.devices = devices_of(sample.devices), .adapters = sample.adapters};
    // Built by device_of, as the listed devices are, so that the failed path equals the path of
    // one of them exactly. It stays empty where nothing failed.
    std::string const failed =
        sample.failed == nullptr
            ? ""
            : device_of({.address = "AA:00:00:00:00:01", .rssi = {}, .adapter = sample.failed})
                  .path;
    // Asked for in lower case while the rows hold upper case, so each match also shows that case
    // is ignored.
    auto const* known = known_device(objects, "aa:00:00:00:00:01", failed);
    if (sample.taken == nullptr) {
        EXPECT_EQ(known, nullptr) << "took " << known->path;
        return;
    }
    ASSERT_NE(known, nullptr);
    // The slash closes the adapter's name: without it, hci1 would also match a path below hci10.
    EXPECT_TRUE(known->path.starts_with(std::string(sample.taken) + "/")) << known->path;
}

INSTANTIATE_TEST_SUITE_P(, sensor_known_device, ::testing::ValuesIn(known_cases),
                         case_name<known_case>);

// What the discovery knows of the adapters, from BlueZ's list and its
// signals: an adapter added, removed, switched off and on.
TEST(sensor_discovery, KnowsTheAdaptersAsBlueZTellsThem)
{
    discovery adapters(heart_rate_profile);
    // The discovery is never told of this device; its adapter can be found from the path alone.
    std::string const device = std::string(hci1) + "/dev_AA_00_00_00_00_01";
    EXPECT_FALSE(adapters.any());
    adapters.apply_adapters({{hci0, true}, {hci1, false}});
    EXPECT_TRUE(adapters.any_powered());
    EXPECT_FALSE(adapters.powered_adapter_of(device)) << "hci1 is off";
    // A change may carry one property only: nullopt marks the other as not mentioned.
    adapters.apply_change(hci1, {.powered = true, .discovering = std::nullopt});
    EXPECT_TRUE(adapters.powered_adapter_of(device));
    adapters.apply_change(hci0, {.powered = false, .discovering = std::nullopt});
    adapters.apply_change(hci1, {.powered = false, .discovering = std::nullopt});
    EXPECT_FALSE(adapters.any_powered());
    EXPECT_TRUE(adapters.any()) << "off, but there";
    adapters.remove(hci0);
    EXPECT_FALSE(adapters.knows(hci0));
    // By now hci1, switched off, is the only adapter left, so it is the empty list that must drop
    // it: a list replaces what was known and is not merged into it.
    adapters.apply_adapters({});
    EXPECT_FALSE(adapters.any()) << "a list without it forgets it";
    adapters.add({hci0, true});
    EXPECT_TRUE(adapters.any_powered()) << "a dongle plugged in";
}

// What a daemon says is quoted by its first clause, cut at 80 bytes: the
// rest of a D-Bus daemon's text is its rules.
TEST(sensor_bluetooth_failure, QuotesADaemonsFirstClause)
{
    struct quoted_case {
        char const* name;
        char const* message;
        std::string said;
    };
    // A null message falls back to the error's name, while an empty one is quoted as it is. In the
    // last row 80 bytes are kept, the space after "and" included, and the three dots come on top,
    // making 83.
    for (auto const& each : std::vector<quoted_case>{
             {"org.bluez.Error.Failed", "Software caused connection abort; type=\"method_call\"",
              "Software caused connection abort"},
             {"org.bluez.Error.Failed", "Page Timeout", "out of reach or asleep: Page Timeout"},
             {"org.bluez.Error.Failed", nullptr, "org.bluez.Error.Failed"},
             {"org.bluez.Error.Failed", "", ""},
             {"org.bluez.Error.Failed",
              "a message far longer than a notice should quote, of one clause that goes on and on "
              "past eighty bytes",
              "a message far longer than a notice should quote, of one clause that goes on and "
              "..."},
         }) {
        SCOPED_TRACE(each.said);
        // The zero tells sd-bus that it does not own the strings, which here belong to the row.
        sd_bus_error const error{each.name, each.message, 0};
        // The same errno goes with every row and shows in no expected text: the error's own name
        // or message is what gets quoted.
        EXPECT_EQ(bluetooth_failure(&error, -EIO), each.said);
    }
}

} // namespace
