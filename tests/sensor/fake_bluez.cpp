// SPDX-License-Identifier: MIT
// A stand-in for bluetoothd on a private system bus: org.bluez with an
// object manager at /, an adapter and heart-rate straps as BlueZ shows
// them, driven by commands a line each from a FIFO:
//
//   value ADDRESS HEX...   the strap notifies this Heart Rate Measurement
//   disconnect ADDRESS     the strap drops its connection
//   near ADDRESS           a strap out of reach comes into it
//   forge ADDRESS HEX...   another connection, not BlueZ's, sends the value
//   forget ADDRESS         the strap is removed, as bluetoothctl remove does
//   add ADDRESS=STATE      a strap is found, as a scan finds it
//   battery ADDRESS N      the strap's battery falls to N %
//   quiet ADDRESS          the strap stops notifying, Notifying turning false
//   forge-leave ADDRESS    another connection tells each client alone that
//                          org.bluez left the bus, as only the bus may
//   power on|off           the adapters are switched on or off
//   unknown ADDRESS        BlueZ forgets the strap, which goes on
//                          advertising, as it forgets a strap never paired
//                          some time after it was last seen
//   adapter remove|add     the first adapter, hci0, is unplugged or plugged
//                          in again
//   crowd N [straps]       N keyboards (or unknown heart-rate straps) are
//                          found at once, a burst of InterfacesAdded
//   rssi ADDRESS N         the strap's signal changes, as scans tell it
//   flicker ADDRESS N      the strap is removed and shown again N times,
//                          5 ms apart, answering no call meanwhile, as
//                          BlueZ may for a strap at the edge of reach: the
//                          calls that come wait for their answers
//   services ADDRESS       the strap's services go and come back while it
//                          stays connected, as BlueZ shows a device that
//                          changes its GATT database (Service Changed)
//   walk ADDRESS           a connected strap is taken out of reach, its link
//                          lost as a strap carried away loses it
//   mute                   it answers nothing more, as a bluetoothd that
//                          hangs, its calls timing out (org.bluez's
//                          manuals promise no time for an answer)
//
// Straps are given as arguments, ADDRESS=STATE[,OPTION]..., STATE being
// connected, paired (in reach), away, or advertising (unknown to BlueZ until
// a discovery finds it, a moment after it starts), and an option one of:
// rssi=N (its signal in dBm), evilname (a name of escape codes and a line
// feed that would forge a notice), hugename (a name of 4 MiB, which only an
// impostor sends: BlueZ keeps 248 bytes), mistyped (its RSSI of another type
// than "n", as a broken or hostile stand-in may send it), nosignal (BlueZ has no RSSI of it, and
// leaves the property out, as it does for a device it has not heard lately),
// keyboard (it
// offers no heart rate), both (a second adapter, hci1, knows it too),
// linkedtwice (with both, hci1's object is connected too, as a strap that
// takes two links shows on two adapters), secondonly (with both, it is in
// reach of hci1 only, so that a Connect through hci0 fails),
// already or inprogress (how BlueZ answers its first Connect: another
// client connected it, or connects it, 150 ms later), notifyfails
// (its first StartNotify once resolved fails), orphan (its measurement lies
// outside any service), location (its heart-rate service also holds a Body
// Sensor Location, which BlueZ lists as a characteristic too, one before the
// measurement and one after it), battery=N (its battery in percent),
// lateuuids (its heart rate is among its UUIDs only 200 ms after BlueZ
// shows it, as BlueZ fills UUIDs in from a scan response). The argument
// adapter=off starts with the adapters off, adapter=none with none at all,
// and profile=SERVICE,CHARACTERISTIC has the straps offer that service and
// measurement (UUIDs) instead of Heart Rate's.
// A discovery is asked of an adapter with SetDiscoveryFilter and
// StartDiscovery and ended with StopDiscovery (org.bluez.Adapter(5)), a
// session for each client, as BlueZ's adapter.c keeps a list of discovery
// clients: Discovering is true while any client has one, a second
// StartDiscovery of the same client fails with InProgress, a StopDiscovery
// of a client that has none with Failed, a client that leaves the bus ends
// its session, and a StartDiscovery while the adapter is off fails with
// NotReady. Switching the adapter off ends every
// client's discovery, Discovering turning false, and drops every
// connection (BlueZ's adapter.c clears its discovery list as it powers
// down).
//
// As BlueZ does (org.bluez.Device(5), org.bluez.GattCharacteristic(5)): a
// device connects first, Connected turning true, and has its services
// resolved a moment later, ServicesResolved turning true; a StartNotify
// before that fails with org.bluez.Error.Failed "Not connected". A Connect
// while the adapter is off fails with org.bluez.Error.NotReady. A device
// that disconnects loses ServicesResolved with Connected.
//
// What happens is printed a line each: "ready", "connect ADDRESS ok N",
// "connect ADDRESS failed N", "notify ADDRESS N", "notify ADDRESS failed",
// "filter UUID TRANSPORT", "discovery start", "discovery stop", "discovery
// refused", "discovery asked again" (by a client that has one), "shows
// ADDRESS" (a discovery found it), "objects asked" (a
// GetManagedObjects came), "stop notify ADDRESS", "disconnect ADDRESS",
// "done N COMMAND", N counting from 1.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

constexpr char adapter_path[] = "/org/bluez/hci0";
constexpr char second_adapter_path[] = "/org/bluez/hci1";
// How long BlueZ takes to resolve the services of a device that connected.
constexpr auto resolving_takes = std::chrono::milliseconds(150);
// The profile that the straps offer: Heart Rate and its measurement, unless
// the command line names another (profile=SERVICE,CHARACTERISTIC), as a
// second kind of sensor is tried.
std::string sensor_service = "0000180d-0000-1000-8000-00805f9b34fb";
std::string sensor_measurement = "00002a37-0000-1000-8000-00805f9b34fb";
constexpr char body_sensor_location[] = "00002a38-0000-1000-8000-00805f9b34fb";
// Where a strap with a Body Sensor Location keeps it, in its heart-rate
// service: before the measurement and after it.
constexpr std::array<char const*, 2> location_characteristics = {"/char000e", "/char0014"};
constexpr char human_interface_service[] = "00001812-0000-1000-8000-00805f9b34fb";
constexpr char adapter_address[] = "00:1A:7D:DA:71:13";
// An RSSI of another type than BlueZ's "n".
constexpr char mistyped_rssi[] = "strong";

using clock = std::chrono::steady_clock;

sd_bus* bus = nullptr;
bool muted = false;
bool powered = true;
constexpr bool always = true;
bool second_adapter = false;
bool no_adapter = false;
// Found straps appear this long after a discovery starts.
constexpr auto finding_takes = std::chrono::milliseconds(100);
std::optional<clock::time_point> find_at;
// The clients that discover, by their unique names.
std::set<std::string> discovering_clients;

struct strap {
    std::string address;
    std::string path;
    std::string service_path;
    std::string characteristic_path;
    bool heart = true;
    bool connected = false;
    bool resolved = false;
    std::optional<clock::time_point> resolve_at;
    // A strap whose heart rate BlueZ learns from a scan response, a moment
    // after it first shows the strap.
    bool uuids_late = false;
    std::optional<clock::time_point> uuids_at;
    // How the first Connect is answered: "", "already" or "inprogress".
    std::string first_answer;
    // When the other client's connect under way ends, connecting the strap.
    std::optional<clock::time_point> connect_at;
    bool notify_fails = false;
    bool orphan = false;
    bool location = false;
    std::optional<int> battery;
    int rssi = -90;
    bool signal_known = true;
    bool rssi_mistyped = false;
    std::string name = "HR strap";
    bool advertising = false;
    // A strap that a discovery found is not paired.
    bool paired = true;
    // The same strap as the second adapter knows it, if it does, and
    // whether it is connected there too.
    bool on_second_adapter = false;
    bool linked_twice = false;
    bool second_only = false;
    bool in_reach = true;
    bool notifying = false;
    std::vector<std::uint8_t> value;
    int connects = 0;
    sd_bus_slot* device_slot = nullptr;
    sd_bus_slot* service_slot = nullptr;
    sd_bus_slot* characteristic_slot = nullptr;
    std::array<sd_bus_slot*, 2> location_slots{};
    sd_bus_slot* battery_slot = nullptr;
    sd_bus_slot* second_slot = nullptr;
};

std::vector<std::unique_ptr<strap>> straps;
// Straps as the second adapter knows them, out of its reach.
std::vector<std::unique_ptr<strap>> second_views;
int commands_done = 0;
// Counted by address, so that a strap removed and found again counts on.
std::map<std::string, int> notifies;

void say(std::string const& line)
{
    std::ignore = std::printf("%s\n", line.c_str());
    std::ignore = std::fflush(stdout);
}

strap* strap_at(std::string const& address)
{
    for (auto const& known : straps)
        if (known->address == address)
            return known.get();
    return nullptr;
}

strap& of(void* userdata)
{
    return *static_cast<strap*>(userdata);
}

// sd-bus's getters of the properties that are a strap's member as it
// stands, or a constant. A member that is a bool is "b", a string "s", or
// with `as_path` "o".
template <auto member, bool as_path = false>
int get(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void* self,
        sd_bus_error*)
{
    auto const& value = of(self).*member;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
        return sd_bus_message_append(reply, "b", value ? 1 : 0);
    else
        return sd_bus_message_append(reply, as_path ? "o" : "s", value.c_str());
}

template <char const* text>
int get_text(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
             sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", text);
}

template <bool const* flag>
int get_flag(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
             sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", *flag ? 1 : 0);
}

int get_rssi(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void* self,
             sd_bus_error*)
{
    return sd_bus_message_append(reply, "n", static_cast<std::int16_t>(of(self).rssi));
}

int get_percentage(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply,
                   void* self, sd_bus_error*)
{
    return sd_bus_message_append(reply, "y",
                                 static_cast<std::uint8_t>(of(self).battery.value_or(0)));
}

// A keyboard offers only its own service; a heart-rate strap may list
// another after its heart rate, as some straps with buttons do.
int get_uuids(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void* self,
              sd_bus_error*)
{
    if (!of(self).heart || of(self).uuids_late)
        return sd_bus_message_append(reply, "as", 1, human_interface_service);
    return sd_bus_message_append(reply, "as", 2, sensor_service.c_str(), human_interface_service);
}

template <std::string const* text>
int get_string(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
               sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", text->c_str());
}

int get_service(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void* self,
                sd_bus_error*)
{
    // An orphan's service is nowhere in the tree.
    std::string const path =
        of(self).orphan ? of(self).path + "/service9999" : of(self).service_path;
    return sd_bus_message_append(reply, "o", path.c_str());
}

int get_flags(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
              sd_bus_error*)
{
    return sd_bus_message_append(reply, "as", 1, "notify");
}

int get_value(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void* self,
              sd_bus_error*)
{
    return sd_bus_message_append_array(reply, 'y', of(self).value.data(), of(self).value.size());
}

int start_notify(sd_bus_message* call, void* self, sd_bus_error* error)
{
    auto& found = of(self);
    if (!found.resolved || std::exchange(found.notify_fails, false)) {
        say("notify " + found.address + " failed");
        return sd_bus_error_set(error, "org.bluez.Error.Failed",
                                found.resolved ? "Operation failed" : "Not connected");
    }
    found.notifying = true;
    std::ignore =
        sd_bus_emit_properties_changed(bus, found.characteristic_path.c_str(),
                                       "org.bluez.GattCharacteristic1", "Notifying", nullptr);
    say("notify " + found.address + " " + std::to_string(++notifies[found.address]));
    return sd_bus_reply_method_return(call, "");
}

int stop_notify(sd_bus_message* call, void* self, sd_bus_error*)
{
    of(self).notifying = false;
    say("stop notify " + of(self).address);
    return sd_bus_reply_method_return(call, "");
}

sd_bus_vtable const service_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", get_string<&sensor_service>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Device", "o", (get<&strap::path, true>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", get_flag<&always>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

sd_bus_vtable const characteristic_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", get_string<&sensor_measurement>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", get_service, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", get_flags, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Notifying", "b", get<&strap::notifying>, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Value", "ay", get_value, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("StartNotify", "", "", start_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopNotify", "", "", stop_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A Body Sensor Location is read, not notified (Heart Rate Service 1.0).
sd_bus_vtable const location_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", get_text<body_sensor_location>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", get_service, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// The Body Sensor Location of a strap that has one, the first before the
// measurement, the second after it, in the order the objects are made, and
// so in the order BlueZ's list shows them, whichever way that runs.
void add_location(strap& found, std::size_t which)
{
    if (!found.location)
        return;
    std::string const path = found.service_path + location_characteristics[which];
    std::ignore =
        sd_bus_add_object_vtable(bus, &found.location_slots[which], path.c_str(),
                                 "org.bluez.GattCharacteristic1", location_vtable, &found);
    std::ignore = sd_bus_emit_object_added(bus, path.c_str());
}

// A connected strap's services, as BlueZ shows them while it resolves
// them; ServicesResolved turns true once it has.
void add_services(strap& found)
{
    if (!found.heart)
        return;
    if (!found.orphan)
        std::ignore = sd_bus_add_object_vtable(bus, &found.service_slot, found.service_path.c_str(),
                                               "org.bluez.GattService1", service_vtable, &found);
    add_location(found, 0);
    std::ignore =
        sd_bus_add_object_vtable(bus, &found.characteristic_slot, found.characteristic_path.c_str(),
                                 "org.bluez.GattCharacteristic1", characteristic_vtable, &found);
    if (!found.orphan)
        std::ignore = sd_bus_emit_object_added(bus, found.service_path.c_str());
    std::ignore = sd_bus_emit_object_added(bus, found.characteristic_path.c_str());
    add_location(found, 1);
}

void connect_now(strap& found)
{
    if (found.connected)
        return;
    found.connected = true;
    std::ignore = sd_bus_emit_properties_changed(bus, found.path.c_str(), "org.bluez.Device1",
                                                 "Connected", nullptr);
    add_services(found);
    found.resolve_at = clock::now() + resolving_takes;
}

void resolve(strap& found)
{
    found.resolve_at.reset();
    found.resolved = true;
    std::ignore = sd_bus_emit_properties_changed(bus, found.path.c_str(), "org.bluez.Device1",
                                                 "ServicesResolved", nullptr);
}

void remove_services(strap& found)
{
    if (found.characteristic_slot == nullptr)
        return;
    std::ignore = sd_bus_emit_object_removed(bus, found.characteristic_path.c_str());
    if (found.service_slot != nullptr)
        std::ignore = sd_bus_emit_object_removed(bus, found.service_path.c_str());
    found.characteristic_slot = sd_bus_slot_unref(found.characteristic_slot);
    found.service_slot = sd_bus_slot_unref(found.service_slot);
    for (std::size_t i = 0; i < location_characteristics.size(); ++i) {
        if (found.location_slots[i] == nullptr)
            continue;
        std::string const path = found.service_path + location_characteristics[i];
        std::ignore = sd_bus_emit_object_removed(bus, path.c_str());
        found.location_slots[i] = sd_bus_slot_unref(found.location_slots[i]);
    }
}

int connect(sd_bus_message* call, void* self, sd_bus_error* error)
{
    auto& found = of(self);
    ++found.connects;
    if (!powered) {
        say("connect " + found.address + " failed " + std::to_string(found.connects));
        return sd_bus_error_set(error, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    if (!found.in_reach) {
        say("connect " + found.address + " failed " + std::to_string(found.connects));
        return sd_bus_error_set(error, "org.bluez.Error.Failed", "Page Timeout");
    }
    // Another client's connect, done or under way, as BlueZ tells it: one
    // under way answers InProgress at once and connects the strap a moment
    // later (BlueZ's device.c refuses a second connect while one runs).
    std::string const answer = std::exchange(found.first_answer, "");
    say("connect " + found.address + " ok " + std::to_string(found.connects));
    if (answer == "inprogress") {
        found.connect_at = clock::now() + resolving_takes;
        return sd_bus_error_set(error, "org.bluez.Error.InProgress", "In Progress");
    }
    connect_now(found);
    if (answer == "already")
        return sd_bus_error_set(error, "org.bluez.Error.AlreadyConnected", "Already Connected");
    return sd_bus_reply_method_return(call, "");
}

void disconnect(strap& found);

int disconnect_call(sd_bus_message* call, void* self, sd_bus_error*)
{
    say("disconnect " + of(self).address);
    disconnect(of(self));
    return sd_bus_reply_method_return(call, "");
}

sd_bus_vtable const device_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Address", "s", get<&strap::address>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Paired", "b", get<&strap::paired>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Trusted", "b", get<&strap::paired>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Connected", "b", get<&strap::connected>, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ServicesResolved", "b", get<&strap::resolved>, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("RSSI", "n", get_rssi, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Name", "s", get<&strap::name>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Alias", "s", get<&strap::name>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UUIDs", "as", get_uuids, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("Connect", "", "", connect, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Disconnect", "", "", disconnect_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The same with RSSI left out, for a device whose signal BlueZ does not
// know, or given as a string.
std::vector<sd_bus_vtable> device_vtable_with_signal_as(char const* signature)
{
    std::vector<sd_bus_vtable> entries;
    for (auto const& entry : device_vtable) {
        bool const signal = entry.type == _SD_BUS_VTABLE_PROPERTY
                            && std::strcmp(entry.x.property.member, "RSSI") == 0;
        if (!signal) {
            entries.push_back(entry);
        } else if (signature != nullptr) {
            sd_bus_vtable const mistyped[] = {SD_BUS_PROPERTY("RSSI", "s", get_text<mistyped_rssi>,
                                                              0, SD_BUS_VTABLE_PROPERTY_CONST)};
            entries.push_back(mistyped[0]);
        }
    }
    return entries;
}
std::vector<sd_bus_vtable> const device_vtable_without_signal =
    device_vtable_with_signal_as(nullptr);
std::vector<sd_bus_vtable> const device_vtable_with_mistyped_signal =
    device_vtable_with_signal_as("s");

int set_discovery_filter(sd_bus_message* call, void*, sd_bus_error*)
{
    std::string uuids;
    std::string transport;
    int step = sd_bus_message_enter_container(call, 'a', "{sv}");
    while (step >= 0 && (step = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        char const* name = nullptr;
        step = sd_bus_message_read(call, "s", &name);
        if (step >= 0 && std::strcmp(name, "UUIDs") == 0) {
            char** listed = nullptr;
            step = sd_bus_message_enter_container(call, 'v', "as");
            if (step >= 0)
                step = sd_bus_message_read_strv(call, &listed);
            for (char** uuid = listed; uuid != nullptr && *uuid != nullptr; ++uuid) {
                if (!uuids.empty())
                    uuids += ',';
                uuids += *uuid;
                free(*uuid);
            }
            free(listed);
            if (step >= 0)
                step = sd_bus_message_exit_container(call);
        } else if (step >= 0 && std::strcmp(name, "Transport") == 0) {
            char const* value = nullptr;
            step = sd_bus_message_read(call, "v", "s", &value);
            if (step >= 0)
                transport = value;
        } else if (step >= 0) {
            step = sd_bus_message_skip(call, "v");
        }
        if (step >= 0)
            step = sd_bus_message_exit_container(call);
    }
    if (step < 0)
        return step;
    say("filter " + uuids + " " + transport);
    return sd_bus_reply_method_return(call, "");
}

// Whether any client discovers.
int get_discovering(sd_bus*, char const*, char const*, char const*, sd_bus_message* reply, void*,
                    sd_bus_error*)
{
    return sd_bus_message_append(reply, "b", discovering_clients.empty() ? 0 : 1);
}

int start_discovery(sd_bus_message* call, void*, sd_bus_error*)
{
    if (!powered) {
        say("discovery refused");
        return sd_bus_reply_method_errorf(call, "org.bluez.Error.NotReady", "Resource Not Ready");
    }
    bool const first = discovering_clients.empty();
    if (!discovering_clients.insert(sd_bus_message_get_sender(call)).second) {
        say("discovery asked again");
        return sd_bus_reply_method_errorf(call, "org.bluez.Error.InProgress",
                                          "Operation already in progress");
    }
    if (first) {
        find_at = clock::now() + finding_takes;
        std::ignore = sd_bus_emit_properties_changed(bus, adapter_path, "org.bluez.Adapter1",
                                                     "Discovering", nullptr);
    }
    say("discovery start");
    return sd_bus_reply_method_return(call, "");
}

void end_discovery_of(std::string const& client)
{
    if (discovering_clients.erase(client) == 0 || !discovering_clients.empty())
        return;
    find_at.reset();
    std::ignore = sd_bus_emit_properties_changed(bus, adapter_path, "org.bluez.Adapter1",
                                                 "Discovering", nullptr);
}

int stop_discovery(sd_bus_message* call, void*, sd_bus_error*)
{
    std::string const client = sd_bus_message_get_sender(call);
    if (!discovering_clients.contains(client))
        return sd_bus_reply_method_errorf(call, "org.bluez.Error.Failed", "No discovery started");
    end_discovery_of(client);
    say("discovery stop");
    return sd_bus_reply_method_return(call, "");
}

// A client that leaves the bus leaves its discovery.
int on_name_owner_changed(sd_bus_message* message, void*, sd_bus_error*)
{
    char const* name = nullptr;
    char const* old_owner = nullptr;
    char const* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) > 0
        && new_owner[0] == '\0')
        end_discovery_of(name);
    std::ignore = sd_bus_flush(bus);
    return 0;
}

sd_bus_vtable const adapter_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", set_discovery_filter,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartDiscovery", "", "", start_discovery, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopDiscovery", "", "", stop_discovery, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Address", "s", get_text<adapter_address>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Powered", "b", get_flag<&powered>, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Discovering", "b", get_discovering, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

sd_bus_vtable const battery_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Percentage", "y", get_percentage, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

std::string device_path_of(char const* adapter, std::string const& address)
{
    std::string path = std::string(adapter) + "/dev_" + address;
    for (char& c : path)
        if (c == ':')
            c = '_';
    return path;
}

void show_strap(strap& shown);

strap& add_strap(std::string const& argument)
{
    auto added = std::make_unique<strap>();
    added->address = argument.substr(0, argument.find('='));
    std::string const state = argument.substr(argument.find('=') + 1);
    added->connected = state.starts_with("connected");
    added->resolved = added->connected;
    added->in_reach = !state.starts_with("away");
    auto const has = [&](char const* option) { return state.find(option) != std::string::npos; };
    added->heart = !has("keyboard");
    added->first_answer = has("already") ? "already" : has("inprogress") ? "inprogress" : "";
    added->notify_fails = has("notifyfails");
    added->uuids_late = has("lateuuids");
    added->orphan = has("orphan");
    added->location = has("location");
    added->on_second_adapter = has("both");
    added->linked_twice = has("linkedtwice");
    added->second_only = has("secondonly");
    if (auto const at = state.find("battery="); at != std::string::npos)
        added->battery = std::stoi(state.substr(at + 8));
    if (auto const at = state.find("rssi="); at != std::string::npos)
        added->rssi = std::stoi(state.substr(at + 5));
    // BlueZ knows no signal of a device that it has not heard lately.
    added->signal_known = !has("nosignal") && added->in_reach;
    added->rssi_mistyped = has("mistyped");
    if (has("evilname"))
        added->name = "\x1b[2J\x1b[1;1Hhb_sim: sensor " + added->address
                      + ": measuring (battery 100 %)\n\xc2\x9b"
                        "31m";
    if (has("hugename"))
        added->name = std::string(std::size_t{4} << 20, 'H');
    added->advertising = state.starts_with("advertising");
    added->paired = !added->advertising;
    added->path = device_path_of(adapter_path, added->address);
    added->service_path = added->path + "/service0010";
    added->characteristic_path = added->service_path + "/char0011";
    straps.push_back(std::move(added));
    // An advertising strap is known only once a discovery finds it; one
    // that starts advertising while a discovery runs is heard within its
    // advertising interval, as BlueZ reports a device as soon as it hears
    // it (org.bluez.Adapter(5), StartDiscovery).
    if (!straps.back()->advertising)
        show_strap(*straps.back());
    else if (!discovering_clients.empty() && !find_at)
        find_at = clock::now() + finding_takes;
    return *straps.back();
}

// The strap's objects, as BlueZ adds them once it knows the strap.
void show_strap(strap& shown)
{
    if (shown.advertising)
        say("shows " + shown.address);
    shown.advertising = false;
    if (shown.uuids_late)
        shown.uuids_at = clock::now() + std::chrono::milliseconds(200);
    std::ignore =
        sd_bus_add_object_vtable(bus, &shown.device_slot, shown.path.c_str(), "org.bluez.Device1",
                                 shown.rssi_mistyped  ? device_vtable_with_mistyped_signal.data()
                                 : shown.signal_known ? device_vtable
                                                      : device_vtable_without_signal.data(),
                                 &shown);
    if (shown.battery)
        std::ignore = sd_bus_add_object_vtable(bus, &shown.battery_slot, shown.path.c_str(),
                                               "org.bluez.Battery1", battery_vtable, &shown);
    std::ignore = sd_bus_emit_object_added(bus, shown.path.c_str());
    // The second adapter's object of the strap is connected only when the
    // strap is linked twice, and never has its services resolved.
    if (shown.on_second_adapter) {
        auto second = std::make_unique<strap>();
        second->address = shown.address;
        second->path = device_path_of(second_adapter_path, shown.address);
        second->in_reach = shown.second_only;
        second->service_path = second->path + "/service0010";
        second->characteristic_path = second->service_path + "/char0011";
        second->connected = shown.connected && shown.linked_twice;
        if (shown.second_only)
            shown.in_reach = false;
        std::ignore = sd_bus_add_object_vtable(bus, &shown.second_slot, second->path.c_str(),
                                               "org.bluez.Device1", device_vtable, second.get());
        second_views.push_back(std::move(second));
    }
    if (shown.connected)
        add_services(shown);
}

std::vector<std::uint8_t> bytes_of(std::istringstream& words)
{
    std::vector<std::uint8_t> bytes;
    std::string hex;
    while (words >> hex)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16)));
    return bytes;
}

sd_bus_message* value_signal(sd_bus* sender, strap const& found,
                             std::vector<std::uint8_t> const& value, char const* destination)
{
    sd_bus_message* signal = nullptr;
    std::ignore = sd_bus_message_new_signal(sender, &signal, found.characteristic_path.c_str(),
                                            "org.freedesktop.DBus.Properties", "PropertiesChanged");
    if (destination != nullptr)
        std::ignore = sd_bus_message_set_destination(signal, destination);
    std::ignore = sd_bus_message_append(signal, "s", "org.bluez.GattCharacteristic1");
    std::ignore = sd_bus_message_open_container(signal, 'a', "{sv}");
    std::ignore = sd_bus_message_open_container(signal, 'e', "sv");
    std::ignore = sd_bus_message_append(signal, "s", "Value");
    std::ignore = sd_bus_message_open_container(signal, 'v', "ay");
    std::ignore = sd_bus_message_append_array(signal, 'y', value.data(), value.size());
    std::ignore = sd_bus_message_close_container(signal);
    std::ignore = sd_bus_message_close_container(signal);
    std::ignore = sd_bus_message_close_container(signal);
    std::ignore = sd_bus_message_append(signal, "as", 0);
    return signal;
}

void send(sd_bus* sender, sd_bus_message* message)
{
    std::ignore = sd_bus_send(sender, message, nullptr);
    sd_bus_message_unref(message);
}

// Each client of the bus, by its unique name, as another connection than
// the stand-in's own lists them.
template <typename Each>
void for_each_client(sd_bus* lister, Each each)
{
    sd_bus_message* names = nullptr;
    if (sd_bus_call_method(lister, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames", nullptr, &names, "")
        < 0)
        return;
    char** listed = nullptr;
    std::ignore = sd_bus_message_read_strv(names, &listed);
    for (char** name = listed; name != nullptr && *name != nullptr; ++name) {
        if ((*name)[0] == ':')
            each(*name);
        free(*name);
    }
    free(listed);
    sd_bus_message_unref(names);
}

// Sends the value from a connection of its own, which does not own
// org.bluez: to all who listen, and to each connection alone.
void forge(strap const& found, std::vector<std::uint8_t> const& value)
{
    sd_bus* impostor = nullptr;
    if (sd_bus_open_system(&impostor) < 0)
        return;
    send(impostor, value_signal(impostor, found, value, nullptr));
    for_each_client(impostor, [&](char const* name) {
        send(impostor, value_signal(impostor, found, value, name));
    });
    std::ignore = sd_bus_flush(impostor);
    sd_bus_flush_close_unref(impostor);
}

// A NameOwnerChanged that only the bus may send, sent by another connection
// to each client alone.
void forge_leaving()
{
    sd_bus* impostor = nullptr;
    if (sd_bus_open_system(&impostor) < 0)
        return;
    char const* owner = "";
    std::ignore = sd_bus_get_unique_name(bus, &owner);
    for_each_client(impostor, [&](char const* name) {
        sd_bus_message* signal = nullptr;
        if (sd_bus_message_new_signal(impostor, &signal, "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged")
            < 0)
            return;
        std::ignore = sd_bus_message_set_destination(signal, name);
        std::ignore = sd_bus_message_append(signal, "sss", "org.bluez", owner, "");
        send(impostor, signal);
    });
    std::ignore = sd_bus_flush(impostor);
    sd_bus_flush_close_unref(impostor);
}

void disconnect(strap& found)
{
    found.notifying = false;
    found.connected = false;
    found.resolved = false;
    found.resolve_at.reset();
    remove_services(found);
    std::ignore = sd_bus_emit_properties_changed(bus, found.path.c_str(), "org.bluez.Device1",
                                                 "ServicesResolved", "Connected", nullptr);
}

void switch_power(bool on)
{
    powered = on;
    if (!on) {
        for (auto const& known : straps)
            if (known->connected)
                disconnect(*known);
        discovering_clients.clear();
        find_at.reset();
    }
    std::ignore = sd_bus_emit_properties_changed(bus, adapter_path, "org.bluez.Adapter1", "Powered",
                                                 "Discovering", nullptr);
}

// BlueZ forgets the strap's objects; the strap itself goes on advertising.
void unknow(strap& found)
{
    if (found.connected)
        disconnect(found);
    remove_services(found);
    std::ignore = sd_bus_emit_object_removed(bus, found.path.c_str());
    found.device_slot = sd_bus_slot_unref(found.device_slot);
    found.battery_slot = sd_bus_slot_unref(found.battery_slot);
    found.advertising = true;
    found.paired = false;
}

sd_bus_slot* adapter_slot = nullptr;

void plug_adapter(bool in)
{
    if (in && adapter_slot == nullptr) {
        std::ignore = sd_bus_add_object_vtable(bus, &adapter_slot, adapter_path,
                                               "org.bluez.Adapter1", adapter_vtable, nullptr);
        std::ignore = sd_bus_emit_object_added(bus, adapter_path);
    } else if (!in && adapter_slot != nullptr) {
        // Its devices go with it.
        for (auto const& known : straps)
            if (known->device_slot != nullptr)
                unknow(*known);
        discovering_clients.clear();
        find_at.reset();
        std::ignore = sd_bus_emit_object_removed(bus, adapter_path);
        adapter_slot = sd_bus_slot_unref(adapter_slot);
    }
}

void forget(strap& found)
{
    remove_services(found);
    std::ignore = sd_bus_emit_object_removed(bus, found.path.c_str());
    found.device_slot = sd_bus_slot_unref(found.device_slot);
    std::erase_if(straps, [&](auto const& known) { return known.get() == &found; });
}

void run(std::string const& line)
{
    std::istringstream words(line);
    std::string command;
    std::string address;
    words >> command >> address;
    if (command == "add") {
        add_strap(address);
        say("done " + std::to_string(++commands_done) + " " + command);
        return;
    }
    if (command == "crowd") {
        int const count = std::stoi(address);
        std::string kind;
        words >> kind;
        bool const straps = kind == "straps";
        for (int i = 0; i < count; ++i) {
            std::array<char, 64> made{};
            std::ignore = std::snprintf(made.data(), made.size(),
                                        straps ? "D0:00:00:00:%02X:%02X=advertising,rssi=-%d"
                                               : "D0:00:00:00:%02X:%02X=paired,keyboard",
                                        (i >> 8) & 0xff, i & 0xff, 60 + i % 40);
            auto& added = add_strap(made.data());
            if (straps)
                show_strap(added);
        }
        std::ignore = sd_bus_flush(bus);
        say("done " + std::to_string(++commands_done) + " " + command);
        return;
    }
    if (command == "mute") {
        muted = true;
        say("done " + std::to_string(++commands_done) + " " + command);
        return;
    }
    if (command == "power" || command == "adapter") {
        if (command == "power")
            switch_power(address == "on");
        else
            plug_adapter(address == "add");
        std::ignore = sd_bus_flush(bus);
        say("done " + std::to_string(++commands_done) + " " + command);
        return;
    }
    strap* found = strap_at(address);
    if (found == nullptr) {
        say("unknown strap " + address);
        return;
    }
    if (command == "value") {
        found->value = bytes_of(words);
        std::ignore =
            sd_bus_emit_properties_changed(bus, found->characteristic_path.c_str(),
                                           "org.bluez.GattCharacteristic1", "Value", nullptr);
    } else if (command == "disconnect") {
        disconnect(*found);
    } else if (command == "services") {
        remove_services(*found);
        std::ignore = sd_bus_flush(bus);
        add_services(*found);
        found->notifying = false;
    } else if (command == "walk") {
        found->in_reach = false;
        disconnect(*found);
    } else if (command == "rssi") {
        words >> found->rssi;
        std::ignore = sd_bus_emit_properties_changed(bus, found->path.c_str(), "org.bluez.Device1",
                                                     "RSSI", nullptr);
    } else if (command == "unknown") {
        unknow(*found);
    } else if (command == "near") {
        found->in_reach = true;
    } else if (command == "battery") {
        int percentage = 0;
        words >> percentage;
        found->battery = percentage;
        std::ignore = sd_bus_emit_properties_changed(bus, found->path.c_str(), "org.bluez.Battery1",
                                                     "Percentage", nullptr);
    } else if (command == "quiet") {
        found->notifying = false;
        std::ignore =
            sd_bus_emit_properties_changed(bus, found->characteristic_path.c_str(),
                                           "org.bluez.GattCharacteristic1", "Notifying", nullptr);
    } else if (command == "forge-leave") {
        forge_leaving();
    } else if (command == "forge") {
        forge(*found, bytes_of(words));
    } else if (command == "forget") {
        forget(*found);
    } else if (command == "flicker") {
        int times = 0;
        words >> times;
        for (int i = 0; i < times; ++i) {
            std::ignore = sd_bus_emit_object_removed(bus, found->path.c_str());
            found->device_slot = sd_bus_slot_unref(found->device_slot);
            found->battery_slot = sd_bus_slot_unref(found->battery_slot);
            show_strap(*found);
            std::ignore = sd_bus_flush(bus);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::ignore = sd_bus_flush(bus);
    say("done " + std::to_string(++commands_done) + " " + command);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::ignore = std::fprintf(stderr, "usage: fake_bluez COMMAND_FIFO [ADDRESS=STATE]...\n");
        return 2;
    }
    // Read and write, so that the FIFO never ends between the test's writes.
    int const commands = open(argv[1], O_RDWR | O_CLOEXEC);
    if (commands < 0 || sd_bus_open_system(&bus) < 0) {
        std::perror("fake_bluez");
        return 1;
    }
    std::ignore = sd_bus_add_object_manager(bus, nullptr, "/");
    std::ignore = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged",
                                      on_name_owner_changed, nullptr);
    std::ignore = sd_bus_add_filter(
        bus, nullptr,
        [](sd_bus_message* message, void*, sd_bus_error*) {
            if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects")
                > 0)
                say("objects asked");
            return 0;
        },
        nullptr);
    for (int i = 2; i < argc; ++i)
        no_adapter = no_adapter || std::string(argv[i]) == "adapter=none";
    if (!no_adapter)
        plug_adapter(true);
    for (int i = 2; i < argc; ++i) {
        std::string const argument = argv[i];
        if (argument == "adapter=off")
            powered = false;
        else if (argument.starts_with("profile=")) {
            auto const comma = argument.find(',');
            sensor_service = argument.substr(8, comma - 8);
            sensor_measurement = argument.substr(comma + 1);
        } else if (argument != "adapter=none")
            add_strap(argument);
        second_adapter = second_adapter || argument.find("both") != std::string::npos;
    }
    if (second_adapter)
        std::ignore = sd_bus_add_object_vtable(bus, nullptr, second_adapter_path,
                                               "org.bluez.Adapter1", adapter_vtable, nullptr);
    if (sd_bus_request_name(bus, "org.bluez", 0) < 0) {
        std::ignore = std::fprintf(stderr, "fake_bluez: cannot own org.bluez\n");
        return 1;
    }
    say("ready");
    std::string pending;
    for (;;) {
        int processed = 0;
        while (!muted && (processed = sd_bus_process(bus, nullptr)) > 0) {
        }
        // As bluetoothd does, it ends with its bus.
        if (processed < 0)
            return 1;
        // Services are resolved, and straps found, when their time comes.
        int wait_ms = find_at ? 10 : 100;
        for (auto const& known : straps)
            for (auto const& due : {known->resolve_at, known->uuids_at, known->connect_at})
                if (due) {
                    auto const left =
                        std::chrono::ceil<std::chrono::milliseconds>(*due - clock::now());
                    wait_ms =
                        std::min<int>(wait_ms, static_cast<int>(std::max<long>(left.count(), 0)));
                }
        pollfd polled[] = {
            {muted ? -1 : sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
            {commands, POLLIN, 0}};
        if (poll(polled, 2, wait_ms) < 0)
            return 1;
        for (auto const& known : straps) {
            if (known->connect_at && clock::now() >= *known->connect_at) {
                known->connect_at.reset();
                connect_now(*known);
                std::ignore = sd_bus_flush(bus);
            }
            if (known->resolve_at && clock::now() >= *known->resolve_at) {
                resolve(*known);
                std::ignore = sd_bus_flush(bus);
            }
            if (known->uuids_at && clock::now() >= *known->uuids_at) {
                known->uuids_at.reset();
                known->uuids_late = false;
                std::ignore = sd_bus_emit_properties_changed(bus, known->path.c_str(),
                                                             "org.bluez.Device1", "UUIDs", nullptr);
                std::ignore = sd_bus_flush(bus);
            }
        }
        if (find_at && clock::now() >= *find_at) {
            find_at.reset();
            for (auto const& known : straps)
                if (known->advertising)
                    show_strap(*known);
            std::ignore = sd_bus_flush(bus);
        }
        if ((polled[1].revents & POLLIN) == 0)
            continue;
        char chunk[512];
        ssize_t const got = read(commands, chunk, sizeof chunk);
        if (got <= 0)
            return 1;
        pending.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end = 0; (end = pending.find('\n')) != std::string::npos;) {
            run(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}
