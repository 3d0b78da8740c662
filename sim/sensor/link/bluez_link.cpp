// SPDX-License-Identifier: MIT
#include "sensor/link/bluez_link.hpp"

#include "base/messages.hpp"
#include "sensor/link/bluez_calls.hpp"
#include "sensor/link/device_choice.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include <poll.h>

namespace {

constexpr char bus_name[] = "org.freedesktop.DBus";
constexpr char object_manager[] = "org.freedesktop.DBus.ObjectManager";
// While the device does not notify, it is looked for this often.
constexpr auto look_every = std::chrono::seconds(5);
// Without an address, the devices seen within this time of discovering are
// chosen among.
constexpr auto choose_within = std::chrono::seconds(3);
// Connecting to a device that is not yet in reach may take BlueZ this long.
constexpr std::uint64_t connect_timeout_us = 30'000'000;
// What hb_sim's stop waits, at most, for BlueZ to have left the device.
constexpr auto leaving_takes = std::chrono::seconds(1);
// So many messages are taken a turn, so that the service answers between
// them.
constexpr int messages_a_turn = 64;

std::string failure_of(sd_bus_message* reply)
{
    return bluetooth_failure(sd_bus_message_get_error(reply), sd_bus_message_get_errno(reply));
}

} // namespace

bluez_link::bluez_link(bus_handle bus, gatt_profile const& profile, notices& log,
                       change_notices& changes, link_events& events)
    : bus_(std::move(bus)), profile_(profile), log_(log), changes_(changes), events_(events),
      discovery_(profile), search_(profile, changes)
{
}

bluez_link::~bluez_link()
{
    leave();
}

// What hb_sim asked of the device is undone, briefly, whatever BlueZ does.
void bluez_link::leave()
{
    if (!bus_)
        return;
    leaving_ = true;
    objects_asked_ = {};
    connect_asked_ = {};
    notify_asked_ = {};
    stop_discovery();
    std::vector<bluez_call> calls;
    if (state_ == state::subscribing || state_ == state::notifying)
        calls.push_back({characteristic_path_, bluez_characteristic_interface, "StopNotify"});
    if (connected_here_ && connected())
        calls.push_back({device_path_, bluez_device_interface, "Disconnect"});
    call_bluez_and_wait(bus_.get(), calls, leaving_takes);
}

result<> bluez_link::listen()
{
    struct rule {
        char const* match;
        sd_bus_message_handler_t handler;
    };
    // Each rule names its sender, so that the bus delivers no other; what is
    // sent to this connection alone is checked again on arrival.
    rule const rules[] = {
        {"type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',arg0='org.bluez'",
         handler<&bluez_link::on_owner_changed>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesAdded'",
         handler<&bluez_link::on_interfaces_added>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesRemoved'",
         handler<&bluez_link::on_interfaces_removed>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged'",
         handler<&bluez_link::on_properties_changed>},
    };
    for (auto const& [match, handler] : rules)
        if (int const added =
                sd_bus_add_match_async(bus_.get(), nullptr, match, handler, nullptr, this);
            added < 0)
            return failure{std::string("cannot listen on the system bus: ")
                           + std::strerror(-added)};
    return done();
}

void bluez_link::serve(std::string owner, std::string const& address, std::string preferred,
                       bluez_objects const& objects)
{
    owner_ = std::move(owner);
    preferred_ = std::move(preferred);
    name_after(address);
    // A strap named on the command line is the owner's.
    owners_ = !address.empty();
    apply_objects(objects);
}

void bluez_link::name_after(std::string const& address)
{
    address_ = address;
    connected_here_ = false;
    name_ = address.empty() ? "sensor" : "sensor " + address;
    events_.on_served(address);
}

void bluez_link::enter(state next, std::string const& loss)
{
    state_ = next;
    bool asked = true;
    if (next == state::away)
        powered_off_ = loss == bluetooth_off;
    switch (next) {
    case state::away:
    case state::waiting_for_services:
        next_look_ = clock::now() + look_every;
        if (next == state::away)
            connected_here_ = false;
        if (!loss.empty() && loss != loss_told_) {
            changes_.tell(name_ + ": " + loss, "; empty replies until it is back");
            loss_told_ = loss;
        }
        // A device that is lost is looked for again.
        if (next == state::away)
            start_discovery();
        else
            stop_discovery();
        break;
    case state::discovering:
        next_look_ = clock::now() + choose_within;
        start_discovery();
        search_.tell_looking(name_, !address_.empty());
        break;
    case state::looking:
        next_look_ = clock::now() + look_every;
        asked = ask(objects_asked_, "/", object_manager, "GetManagedObjects",
                    handler<&bluez_link::on_objects>);
        break;
    case state::connecting:
        // A connection that this call makes is hb_sim's to end.
        connected_here_ = true;
        asked = ask(connect_asked_, device_path_, bluez_device_interface, "Connect",
                    handler<&bluez_link::on_connected>, connect_timeout_us);
        break;
    case state::subscribing:
        stop_discovery();
        asked = ask(notify_asked_, characteristic_path_, bluez_characteristic_interface,
                    "StartNotify", handler<&bluez_link::on_notifying>);
        break;
    case state::notifying:
        // What was told of losses and failures is forgotten once it notifies.
        search_.end();
        loss_told_.clear();
        connect_failure_told_.end();
        notify_failure_told_.end();
        break;
    }
    // A call that cannot even be sent waits for the next look.
    if (!asked) {
        state_ = state::away;
        next_look_ = clock::now() + look_every;
    }
    events_.on_link_changed();
}

bool bluez_link::ask(call_in_flight& asked, std::string const& path, char const* interface,
                     char const* member, sd_bus_message_handler_t answered,
                     std::uint64_t timeout_us)
{
    if (asked.slot)
        return true;
    if (!bus_)
        return false;
    asked.slot =
        call_bluez(bus_.get(), path.c_str(), interface, member, answered, this, timeout_us);
    asked.path = path;
    return static_cast<bool>(asked.slot);
}

bool bluez_link::awaited(call_in_flight& asked, state waiting, std::string const& wanted)
{
    // The slot is released within its own answer, which sd-bus allows.
    asked.slot.reset();
    std::string const path = std::exchange(asked.path, {});
    if (state_ != waiting)
        return false;
    if (path == wanted)
        return true;
    enter(waiting);
    return false;
}

void bluez_link::advance()
{
    read_messages();
    if (auto const due = search_.next_reminder();
        due && state_ != state::notifying && clock::now() >= *due)
        search_.tell_looking(name_, !address_.empty());
    if (looks_on_a_timer() && clock::now() >= next_look_)
        look();
}

int bluez_link::descriptor() const
{
    return bus_ ? sd_bus_get_fd(bus_.get()) : -1;
}

short bluez_link::events() const
{
    int const wanted = bus_ ? sd_bus_get_events(bus_.get()) : 0;
    return static_cast<short>(wanted > 0 ? wanted : POLLIN);
}

std::optional<bluez_link::clock::time_point> bluez_link::next_deadline() const
{
    std::optional<clock::time_point> due;
    if (looks_on_a_timer())
        due = next_look_;
    if (auto const reminder = search_.next_reminder(); reminder && state_ != state::notifying)
        due = due ? std::min(*due, *reminder) : *reminder;
    // The bus's timeouts are on CLOCK_MONOTONIC, steady_clock's own.
    std::uint64_t bus_due_us = UINT64_MAX;
    if (bus_ && sd_bus_get_timeout(bus_.get(), &bus_due_us) >= 0 && bus_due_us != UINT64_MAX) {
        clock::time_point const bus_due{std::chrono::microseconds(bus_due_us)};
        due = due ? std::min(*due, bus_due) : bus_due;
    }
    return due;
}

bool bluez_link::looks_on_a_timer() const
{
    return state_ == state::away || state_ == state::looking
           || state_ == state::waiting_for_services || state_ == state::discovering;
}

bool bluez_link::connected() const
{
    return state_ == state::waiting_for_services || state_ == state::subscribing
           || state_ == state::notifying;
}

bool bluez_link::from_bluez(sd_bus_message* message) const
{
    char const* sender = sd_bus_message_get_sender(message);
    return !owner_.empty() && sender != nullptr && owner_ == sender;
}

// Asks BlueZ for what it knows now, on a new connection to the bus if the
// old one went away.
void bluez_link::look()
{
    // A device seen in time may be taken; else the search goes on, its
    // candidates kept as BlueZ's signals change them (a device paired,
    // connected, heard again or removed), and any adapter whose discovery
    // was refused or ended asked again.
    if (state_ == state::discovering && bus_) {
        bool const several = search_.several();
        if (auto const taken =
                address_.empty() && search_.saw_any() ? search_.choose(preferred_) : std::nullopt) {
            choose(*taken);
            return;
        }
        next_look_ = clock::now() + choose_within;
        start_discovery();
        if (search_.several() != several)
            events_.on_link_changed();
        return;
    }
    if (bus_) {
        enter(state::looking);
        return;
    }
    next_look_ = clock::now() + look_every;
    connect_bus();
}

void bluez_link::connect_bus()
{
    auto opened = open_system_bus();
    if (!opened)
        return;
    bus_ = std::move(*opened);
    if (!listen()) {
        bus_.reset();
        return;
    }
    // Who owns the name now is told by the answer; a later owner, by
    // NameOwnerChanged.
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(bus_.get(), &slot, bus_name, "/org/freedesktop/DBus", bus_name,
                                 "GetNameOwner", handler<&bluez_link::on_owner>, this, "s",
                                 bluez_name)
        >= 0)
        owner_asked_.reset(slot);
}

void bluez_link::read_messages()
{
    for (int taken = 0; bus_ && taken < messages_a_turn; ++taken) {
        int const processed = sd_bus_process(bus_.get(), nullptr);
        if (processed == 0)
            return;
        if (processed < 0) {
            // Everything is looked for again on a new connection.
            objects_asked_ = {};
            connect_asked_ = {};
            notify_asked_ = {};
            owner_asked_.reset();
            discovery_.forget_sessions();
            bus_.reset();
            owner_.clear();
            enter(state::away,
                  std::string("the system bus went away (") + std::strerror(-processed) + ")");
        }
    }
}

void bluez_link::apply_objects(bluez_objects const& objects)
{
    discovery_.apply_adapters(objects.adapters);
    bluez_device const* device =
        address_.empty() ? nullptr : known_device(objects, address_, failed_path_);
    if (device == nullptr) {
        discover(objects);
        return;
    }
    device_path_ = device->path;
    characteristic_path_ = device->characteristic_path.value_or("");
    if (!device->name.empty())
        device_name_ = device->name;
    apply_battery(device->battery);
    // Its services can be used only once BlueZ has resolved them.
    if (device->connected && device->services_resolved && !characteristic_path_.empty())
        enter(state::subscribing);
    else if (device->connected)
        enter(state::waiting_for_services);
    else if (!discovery_.powered_adapter_of(device->path))
        enter(state::away, no_radio());
    else
        enter(state::connecting);
}

// Without a device known to serve, the one connected is taken, else the
// owner's in reach, else BlueZ looks for one: the devices of the profile
// that it knows are candidates already.
void bluez_link::discover(bluez_objects const& objects)
{
    std::vector<bluez_device> known;
    for (auto const& device : objects.devices)
        if (device.offers_service
            && (address_.empty() || same_ignoring_case(device.address, address_))) {
            if (device.connected) {
                choose(device);
                return;
            }
            known.push_back(device);
        }
    // Nothing is found with Bluetooth off; it is acted on once it is on.
    if (!discovery_.any_powered()) {
        enter(state::away, no_radio());
        return;
    }
    enter(state::discovering);
    search_.begin_window();
    for (auto const& device : known)
        if (state_ == state::discovering)
            consider(device);
}

// A device of the profile seen: the one named, one connected, or the
// owner's in reach, is taken at once.
void bluez_link::consider(bluez_device const& device)
{
    if (device.connected && state_ == state::discovering
        && (address_.empty() || same_ignoring_case(device.address, address_))) {
        choose(device);
        return;
    }
    if (!address_.empty()) {
        if (same_ignoring_case(device.address, address_) && state_ == state::discovering)
            choose(device);
        return;
    }
    if (search_.apply_seen(device, preferred_) && state_ == state::discovering)
        choose(device);
}

// A copy, since the device may be one of the candidates, which go.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void bluez_link::choose(bluez_device device)
{
    std::string const seen =
        (device.name.empty() ? "" : " " + device.name)
        + (device.rssi ? ", " + std::to_string(*device.rssi) + " dBm" : std::string());
    bool const found = address_.empty() || state_ == state::discovering;
    bool const pinned = !address_.empty();
    name_after(device.address);
    device_name_ = device.name;
    owners_ = pinned || device.paired || device.trusted;
    search_.end();
    device_path_ = device.path;
    characteristic_path_ = device.characteristic_path.value_or("");
    apply_battery(device.battery);
    if (found)
        report("sensor: found " + device.address + seen
               + (device.connected ? ": connected" : ": connecting")
               + (pinned ? ""
                         : std::string("; to serve it alone: hb_sim ")
                               .append(profile_.serve_option)
                               .append(" ")
                               .append(device.address)));
    if (device.connected)
        enter(state::looking);
    else
        enter(state::connecting);
}

// Each adapter that is on discovers for hb_sim; BlueZ ends that as hb_sim's
// connection to the bus ends.
void bluez_link::start_discovery()
{
    if (bus_ && !owner_.empty())
        discovery_.start(bus_.get());
}

void bluez_link::stop_discovery()
{
    if (bus_)
        discovery_.stop(bus_.get());
}

// Why nothing can be reached: the adapters are off, or there is none.
char const* bluez_link::no_radio() const
{
    return discovery_.any() ? bluetooth_off : no_adapter;
}

void bluez_link::apply_battery(std::optional<int> percentage)
{
    if (percentage)
        events_.on_battery(*percentage);
}

void bluez_link::apply_device_change(device_change const& change)
{
    // While connecting, only the connection itself is news; a failure is
    // the answer's to tell.
    if (state_ == state::connecting) {
        if (change.connected == true)
            enter(state::looking);
        return;
    }
    // Services that go are a loss like a disconnect.
    if (change.connected == false || change.services_resolved == false) {
        if (connected())
            enter(state::away, "disconnected");
        return;
    }
    // A connection is looked at, and its characteristic can be subscribed
    // to once its services are resolved.
    bool const newly_resolved =
        change.services_resolved == true
        && (state_ == state::waiting_for_services || state_ == state::looking);
    if (newly_resolved || (change.connected == true && !connected()))
        enter(state::looking);
}

void bluez_link::apply_adapter_change(char const* path, adapter_change const& change)
{
    discovery_.apply_change(path, change);
    // A device waits for Bluetooth to be on; it is acted on at once. Off,
    // that is the loss to tell, whatever was told as its link went.
    if (change.powered == true && looks_on_a_timer())
        enter(state::looking);
    else if (change.powered == false && !discovery_.any_powered())
        enter(state::away, bluetooth_off);
}

void bluez_link::apply_characteristic_change(characteristic_change const& change)
{
    // Only what comes once the values were asked for is theirs; they may
    // come before the answer that asked for them.
    if (change.value && (state_ == state::subscribing || state_ == state::notifying)) {
        if (state_ != state::notifying)
            enter(state::notifying);
        events_.on_value(*change.value);
    }
    if (change.notifying == false && state_ == state::notifying)
        enter(state::waiting_for_services);
}

void bluez_link::on_owner_changed(sd_bus_message* message)
{
    auto const owner = read_new_owner(message, bluez_name);
    if (!owner)
        return;
    owner_ = *owner;
    if (owner_.empty()) {
        enter(state::away, "the Bluetooth service left the system bus");
        return;
    }
    changes_.tell(name_ + ": the Bluetooth service is back");
    enter(state::looking);
}

void bluez_link::on_owner(sd_bus_message* reply)
{
    char const* owner = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) == 0
        && sd_bus_message_read(reply, "s", &owner) > 0) {
        owner_ = owner;
        enter(state::looking);
    }
    owner_asked_.reset();
}

void bluez_link::on_interfaces_added(sd_bus_message* message)
{
    if (!from_bluez(message))
        return;
    auto const added = read_objects_added(message, profile_);
    if (!added)
        return;
    // An adapter plugged in is used at once.
    if (added->adapter) {
        discovery_.add(*added->adapter);
        if (added->adapter->powered && looks_on_a_timer())
            enter(state::looking);
        return;
    }
    // A device that a discovery finds is a candidate.
    if (state_ == state::discovering) {
        if (added->device && added->device->offers_service)
            consider(*added->device);
        return;
    }
    // Its services appear once it is connected; it may itself be known anew.
    // Any other object waits for the next look, however many come: a look
    // under way sees those that came before its answer.
    bool const its_services = state_ == state::waiting_for_services && !device_path_.empty()
                              && added->path.starts_with(device_path_ + "/");
    bool const known_anew = state_ == state::away && added->device && !address_.empty()
                            && same_ignoring_case(added->device->address, address_);
    if (its_services || known_anew)
        enter(state::looking);
}

void bluez_link::on_interfaces_removed(sd_bus_message* message)
{
    if (!from_bluez(message))
        return;
    auto const removed = read_objects_removed(message);
    if (!removed)
        return;
    if (removed->adapter)
        discovery_.remove(removed->path);
    // A device that BlueZ no longer knows is no candidate.
    search_.remove(removed->path);
    // A disconnected device's services go before it is told disconnected.
    if (removed->path == device_path_)
        enter(state::away, "no longer known to the Bluetooth service");
    else if (removed->path == characteristic_path_
             && (state_ == state::subscribing || state_ == state::notifying))
        enter(state::waiting_for_services);
}

void bluez_link::on_properties_changed(sd_bus_message* message)
{
    char const* path = sd_bus_message_get_path(message);
    if (!from_bluez(message) || path == nullptr)
        return;
    auto const interface = read_changed_interface(message);
    if (!interface)
        return;
    // Each change is taken as far as it could be read: a reader assigns only
    // what it read, so a message broken midway, which only a broken or
    // hostile sender makes, changes no more than its well-formed start.
    if (path == device_path_ && *interface == bluez_device_interface) {
        device_change change;
        std::ignore = read_device_change(message, change);
        apply_device_change(change);
    } else if (path == device_path_ && *interface == bluez_battery_interface) {
        std::optional<int> percentage;
        std::ignore = read_battery_properties(message, percentage);
        apply_battery(percentage);
    } else if (*interface == bluez_adapter_interface && discovery_.knows(path)) {
        adapter_change change;
        std::ignore = read_adapter_change(message, change);
        apply_adapter_change(path, change);
    } else if (state_ == state::discovering && *interface == bluez_device_interface) {
        if (auto* known = search_.candidate(path)) {
            std::ignore = read_device_properties(message, profile_, *known);
            consider(bluez_device(*known));
        } else {
            bluez_device changed;
            std::ignore = read_device_properties(message, profile_, changed);
            if (changed.offers_service)
                ask_device_properties(path);
        }
    } else if (path == characteristic_path_ && *interface == bluez_characteristic_interface) {
        characteristic_change change;
        std::ignore = read_characteristic_change(message, change);
        apply_characteristic_change(change);
    }
}

// A device whose advertised services now hold the profile's, as BlueZ
// fills them in from a scan response, is asked for the rest of what it is.
void bluez_link::ask_device_properties(char const* path)
{
    if (!bus_ || !search_.may_ask(path))
        return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(
            bus_.get(), &slot, bluez_name, path, "org.freedesktop.DBus.Properties", "GetAll",
            handler<&bluez_link::on_device_properties>, this, "s", bluez_device_interface)
        >= 0)
        search_.asked(path, slot_handle(slot));
}

void bluez_link::on_device_properties(sd_bus_message* reply)
{
    auto const path = search_.answered(sd_bus_get_current_slot(bus_.get()));
    if (!path)
        return;
    bluez_device device;
    device.path = *path;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0 || !from_bluez(reply)
        || read_device_properties(reply, profile_, device) < 0 || !device.offers_service
        || state_ != state::discovering)
        return;
    consider(device);
}

void bluez_link::on_objects(sd_bus_message* reply)
{
    if (!awaited(objects_asked_, state::looking, "/"))
        return;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        enter(state::away, failure_of(reply));
        return;
    }
    if (!from_bluez(reply))
        return;
    auto const objects = read_objects(reply, profile_);
    if (!objects) {
        log_.tell(name_ + ": " + objects.why());
        enter(state::away);
        return;
    }
    apply_objects(*objects);
}

void bluez_link::on_connected(sd_bus_message* reply)
{
    // A device connected meanwhile is told by Connected, whatever the state.
    if (!awaited(connect_asked_, state::connecting, device_path_))
        return;
    bool const refused = sd_bus_message_is_method_error(reply, nullptr) != 0;
    if (!refused
        || sd_bus_message_is_method_error(reply, "org.bluez.Error.AlreadyConnected") != 0) {
        enter(state::looking);
        return;
    }
    // Another client's connect goes on; its end shows as Connected.
    if (sd_bus_message_is_method_error(reply, "org.bluez.Error.InProgress") != 0) {
        enter(state::away);
        return;
    }
    failed_path_ = device_path_;
    // Told as it begins, then now and then, however long the strap stays in
    // its drawer.
    if (connect_failure_told_.due(clock::now())) {
        report(name_ + ": cannot connect (" + failure_of(reply) + "); trying again every "
               + std::to_string(std::chrono::seconds(look_every).count()) + " s");
    }
    enter(state::away);
}

void bluez_link::on_notifying(sd_bus_message* reply)
{
    // Values that come are taken as the state allows, whatever the answer.
    if (!awaited(notify_asked_, state::subscribing, characteristic_path_))
        return;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        if (notify_failure_told_.due(clock::now())) {
            report(name_ + ": its measurements cannot be had (" + failure_of(reply)
                   + "); asking again every "
                   + std::to_string(std::chrono::seconds(look_every).count()) + " s");
        }
        enter(state::waiting_for_services);
        return;
    }
    enter(state::notifying);
}
