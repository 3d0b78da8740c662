// SPDX-License-Identifier: MIT
#include "sensor/bluez_link.hpp"

#include "base/messages.hpp"
#include "sensor/bluez_calls.hpp"
#include "sensor/device_choice.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include <poll.h>

namespace {

constexpr char bus_name[] = "org.freedesktop.DBus";
constexpr char object_manager[] = "org.freedesktop.DBus.ObjectManager";
constexpr char bluetooth_off[] = "Bluetooth is off: bluetoothctl power on";
// While the device does not notify, it is looked for this often.
constexpr auto look_every = std::chrono::seconds(5);
// A device that cannot be connected, or whose values cannot be had, is told
// of once at first, then this often.
constexpr auto failure_told_every = std::chrono::minutes(1);
// Without an address, the strongest device seen within this time of
// discovering is taken.
constexpr auto choose_within = std::chrono::seconds(3);
// Connecting to a device that is not yet in reach may take BlueZ this long.
constexpr std::uint64_t connect_timeout_us = 30'000'000;
// A search that finds nothing is told again this often.
auto const reminder_every = [] {
    // A test's seam, since a test may not wait ten minutes.
    char const* seam = std::getenv("HB_SIM_TEST_REMINDER_SECONDS");
    return seam != nullptr ? std::chrono::seconds(std::atoi(seam))
                           : std::chrono::seconds(std::chrono::minutes(10));
}();
// So many devices at most are asked about at once, newly offering the
// profile; those beyond are found at the next look.
constexpr std::size_t properties_asked_at_most = 16;
// What hb_sim's stop waits, at most, for BlueZ to have left the device.
constexpr auto leaving_takes = std::chrono::seconds(1);
// So many messages are taken a turn, so that the service answers between
// them.
constexpr int messages_a_turn = 64;

std::string failure_of(sd_bus_message* reply)
{
    return bluetooth_failure(sd_bus_message_get_error(reply), sd_bus_message_get_errno(reply));
}

bool powered_adapter_of(std::vector<bluez_adapter> const& adapters, std::string const& device_path)
{
    return std::ranges::any_of(adapters, [&](bluez_adapter const& adapter) {
        return adapter.powered && device_path.starts_with(adapter.path + "/");
    });
}

// The device as one of the adapters knows it: the one connected, of a
// device linked through two the one whose characteristic BlueZ has
// resolved, else that of the first powered adapter, in the adapters' order,
// other than the one that last failed to connect it where there is another.
bluez_device const* known_device(bluez_objects const& objects, std::string const& address,
                                 std::string const& failed_path)
{
    bluez_device const* chosen = nullptr;
    bluez_device const* connected = nullptr;
    auto const rank = [&](bluez_device const& device) {
        return std::tuple(!powered_adapter_of(objects.adapters, device.path),
                          device.path == failed_path, device.path);
    };
    auto const usable = [](bluez_device const* device) {
        return device->services_resolved && device->characteristic_path.has_value();
    };
    for (auto const& known : objects.devices) {
        if (!same_ignoring_case(known.address, address))
            continue;
        if (known.connected && (connected == nullptr || (usable(&known) && !usable(connected))))
            connected = &known;
        if (chosen == nullptr || rank(known) < rank(*chosen))
            chosen = &known;
    }
    return connected != nullptr ? connected : chosen;
}

} // namespace

bluez_link::bluez_link(bus_handle bus, gatt_profile const& profile, notices& log,
                       change_notices& changes, link_events& events)
    : bus_(std::move(bus)), profile_(profile), log_(log), changes_(changes), events_(events),
      discovery_(profile)
{
}

bluez_link::~bluez_link()
{
    leave();
}

namespace {

int count_answer(sd_bus_message* /*answer*/, void* awaited, sd_bus_error* /*unused*/)
{
    --*static_cast<int*>(awaited);
    return 0;
}

} // namespace

// The calls are sent together, and the stop waits for their answers no
// longer than it takes a strap that answers at all.
void bluez_link::leave()
{
    if (!bus_)
        return;
    leaving_ = true;
    pending_.reset();
    stop_discovery();
    int awaited = 0;
    std::vector<slot_handle> asked;
    auto const ask = [&](std::string const& path, char const* interface, char const* member) {
        if (auto sent =
                call_bluez(bus_.get(), path.c_str(), interface, member, count_answer, &awaited)) {
            asked.push_back(std::move(sent));
            ++awaited;
        }
    };
    if (state_ == state::subscribing || state_ == state::notifying)
        ask(characteristic_path_, bluez_characteristic_interface, "StopNotify");
    if (connected_here_ && connected())
        ask(device_path_, bluez_device_interface, "Disconnect");
    auto const until = clock::now() + leaving_takes;
    for (auto now = clock::now(); awaited > 0 && now < until; now = clock::now()) {
        int const processed = sd_bus_process(bus_.get(), nullptr);
        if (processed < 0)
            return;
        if (processed > 0)
            continue;
        auto const left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        if (sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count())) < 0)
            return;
    }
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
    pending_.reset();
    state_ = next;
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
        tell_looking();
        break;
    case state::looking:
        next_look_ = clock::now() + look_every;
        pending_ = call("/", object_manager, "GetManagedObjects", handler<&bluez_link::on_objects>);
        break;
    case state::connecting:
        // A connection that this call makes is hb_sim's to end.
        connected_here_ = true;
        pending_ = call(device_path_.c_str(), bluez_device_interface, "Connect",
                        handler<&bluez_link::on_connected>, connect_timeout_us);
        break;
    case state::subscribing:
        stop_discovery();
        pending_ = call(characteristic_path_.c_str(), bluez_characteristic_interface, "StartNotify",
                        handler<&bluez_link::on_notifying>);
        break;
    case state::notifying:
        // What was told of losses and failures is forgotten once it notifies.
        looking_since_.reset();
        loss_told_.clear();
        connect_failure_told_.reset();
        notify_failure_told_.reset();
        break;
    }
    // A call that cannot even be sent waits for the next look.
    if (!pending_
        && (next == state::looking || next == state::connecting || next == state::subscribing)) {
        state_ = state::away;
        next_look_ = clock::now() + look_every;
    }
    events_.on_link_changed();
}

slot_handle bluez_link::call(char const* path, char const* interface, char const* member,
                             sd_bus_message_handler_t answered, std::uint64_t timeout_us)
{
    if (!bus_)
        return nullptr;
    return call_bluez(bus_.get(), path, interface, member, answered, this, timeout_us);
}

// A search is told as it begins, and recalled now and then while it goes on
// unsuccessfully; a look's turns are no news.
void bluez_link::tell_looking()
{
    auto const now = clock::now();
    if (!looking_since_) {
        looking_since_ = now;
        next_reminder_ = now + reminder_every;
        report(address_.empty() ? std::string("sensor: looking for a ") + profile_.kind
                                : name_ + ": not known yet; looking for it");
        return;
    }
    if (now < next_reminder_)
        return;
    next_reminder_ = now + reminder_every;
    auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *looking_since_);
    std::string const how_long =
        minutes.count() > 0
            ? std::to_string(minutes.count()) + " minutes"
            : std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(now - *looking_since_).count())
                  + " s";
    report((address_.empty() ? std::string("sensor: still looking for a ") + profile_.kind
                             : name_ + ": still looking for it")
           + ", " + how_long);
}

void bluez_link::advance()
{
    read_messages();
    if (looking_since_ && state_ != state::notifying && clock::now() >= next_reminder_)
        tell_looking();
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
    if (looking_since_ && state_ != state::notifying)
        due = due ? std::min(*due, next_reminder_) : next_reminder_;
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
    // A device seen in time may be taken; else BlueZ is asked again, since
    // one may have been paired or connected meanwhile.
    if (state_ == state::discovering && address_.empty() && !candidates_.empty()) {
        choose_among_seen();
        if (state_ != state::discovering)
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
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0)
        return;
    bus_.reset(opened);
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
            pending_.reset();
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
    apply_battery(device->battery);
    // Its services can be used only once BlueZ has resolved them.
    if (device->connected && device->services_resolved && !characteristic_path_.empty())
        enter(state::subscribing);
    else if (device->connected)
        enter(state::waiting_for_services);
    else if (!discovery_.powered_adapter_of(device->path))
        enter(state::away, bluetooth_off);
    else
        enter(state::connecting);
}

// Without a device known to serve, the one connected is taken, else the
// owner's in reach, else BlueZ looks for one: the devices of the profile
// that it knows are candidates already.
void bluez_link::discover(bluez_objects const& objects)
{
    candidates_.clear();
    properties_asked_.clear();
    for (auto const& known : objects.devices)
        if (known.offers_service
            && (address_.empty() || same_ignoring_case(known.address, address_))) {
            if (known.connected) {
                choose(known);
                return;
            }
            candidates_.push_back(known);
        }
    // Nothing is found with Bluetooth off; it is acted on once it is on.
    if (!discovery_.any_powered()) {
        enter(state::away, bluetooth_off);
        return;
    }
    enter(state::discovering);
    auto const owned = std::ranges::find_if(candidates_, [&](bluez_device const& known) {
        return known.rssi && is_owned(known, preferred_);
    });
    if (address_.empty() && owned != candidates_.end())
        choose(*owned);
}

// A device of the profile seen: the one named, or the owner's, is taken at
// once.
void bluez_link::consider(bluez_device const& device)
{
    if (!address_.empty()) {
        if (same_ignoring_case(device.address, address_) && state_ == state::discovering)
            choose(device);
        return;
    }
    auto const known = std::ranges::find(candidates_, device.path, &bluez_device::path);
    if (known == candidates_.end())
        candidates_.push_back(device);
    else
        *known = device;
    if (state_ == state::discovering && device.rssi && is_owned(device, preferred_))
        choose(device);
}

// At the end of the window: the owner's, or one alone; several others are
// listed, once for each change among them, and looked for again.
void bluez_link::choose_among_seen()
{
    auto const choice = choose_device(candidates_, preferred_);
    if (choice.taken != nullptr) {
        choose(*choice.taken);
        return;
    }
    std::string listed;
    for (auto const* device : choice.several) {
        listed += (listed.empty() ? "" : ", ") + device->address;
        if (!device->name.empty())
            listed.append(" ").append(device->name);
        if (device->rssi)
            listed.append(" ").append(std::to_string(*device->rssi)).append(" dBm");
    }
    if (listed.empty() || listed == listed_)
        return;
    listed_ = listed;
    changes_.tell(std::string("sensor: several ") + profile_.kind
                      + "s in reach, none of them yours: " + listed,
                  "; to serve one: hb_sim --sensor " + choice.several.front()->address);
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
    looking_since_.reset();
    listed_.clear();
    candidates_.clear();
    properties_asked_.clear();
    device_path_ = device.path;
    characteristic_path_ = device.characteristic_path.value_or("");
    apply_battery(device.battery);
    if (found)
        report("sensor: found " + device.address + seen
               + (device.connected ? ": connected" : ": connecting")
               + (pinned ? "" : "; to serve it alone: hb_sim --sensor " + device.address));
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
    std::ignore = discovery_.apply_change(path, change);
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
    auto const owner = new_owner_of(message, bluez_name);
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
    auto const added = objects_added(message, profile_);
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
    auto const removed = objects_removed(message);
    if (!removed)
        return;
    if (removed->adapter)
        discovery_.remove(removed->path);
    // A device that BlueZ no longer knows is no candidate.
    std::erase_if(candidates_,
                  [&](bluez_device const& seen) { return seen.path == removed->path; });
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
    auto const interface = changed_interface(message);
    if (!interface)
        return;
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
        auto const known = std::ranges::find(candidates_, std::string(path), &bluez_device::path);
        bluez_device changed;
        changed.path = path;
        auto& read = known != candidates_.end() ? *known : changed;
        std::ignore = read_device_properties(message, profile_, read);
        if (known != candidates_.end())
            consider(bluez_device(*known));
        else if (changed.offers_service)
            ask_device_properties(path);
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
    if (!bus_ || properties_asked_.size() >= properties_asked_at_most
        || std::ranges::find(properties_asked_, std::string(path),
                             &std::pair<std::string, slot_handle>::first)
               != properties_asked_.end())
        return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(
            bus_.get(), &slot, bluez_name, path, "org.freedesktop.DBus.Properties", "GetAll",
            handler<&bluez_link::on_device_properties>, this, "s", bluez_device_interface)
        >= 0)
        properties_asked_.emplace_back(path, slot_handle(slot));
}

void bluez_link::on_device_properties(sd_bus_message* reply)
{
    sd_bus_slot const* answered = sd_bus_get_current_slot(bus_.get());
    auto const asked = std::ranges::find_if(
        properties_asked_, [&](auto const& each) { return each.second.get() == answered; });
    if (asked == properties_asked_.end())
        return;
    bluez_device device;
    device.path = asked->first;
    properties_asked_.erase(asked);
    if (sd_bus_message_is_method_error(reply, nullptr) != 0 || !from_bluez(reply)
        || read_device_properties(reply, profile_, device) < 0 || !device.offers_service
        || state_ != state::discovering)
        return;
    consider(device);
}

void bluez_link::on_objects(sd_bus_message* reply)
{
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        enter(state::away, failure_of(reply));
        return;
    }
    if (!from_bluez(reply))
        return;
    auto const objects = objects_of(reply, profile_);
    if (!objects) {
        log_.tell(name_ + ": " + objects.why());
        enter(state::away);
        return;
    }
    apply_objects(*objects);
}

void bluez_link::on_connected(sd_bus_message* reply)
{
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
    auto const now = clock::now();
    if (!connect_failure_told_ || now - *connect_failure_told_ >= failure_told_every) {
        connect_failure_told_ = now;
        report(name_ + ": cannot connect (" + failure_of(reply) + "); trying again every "
               + std::to_string(std::chrono::seconds(look_every).count()) + " s");
    }
    enter(state::away);
}

void bluez_link::on_notifying(sd_bus_message* reply)
{
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        auto const now = clock::now();
        if (!notify_failure_told_ || now - *notify_failure_told_ >= failure_told_every) {
            notify_failure_told_ = now;
            report(name_ + ": its measurements cannot be had (" + failure_of(reply)
                   + "); asking again every "
                   + std::to_string(std::chrono::seconds(look_every).count()) + " s");
        }
        enter(state::waiting_for_services);
        return;
    }
    enter(state::notifying);
}
