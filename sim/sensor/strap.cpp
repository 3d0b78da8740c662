// SPDX-License-Identifier: MIT
#include "sensor/strap.hpp"

#include "base/messages.hpp"
#include "sensor/heart_rate_measurement.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

constexpr char bus_name[] = "org.freedesktop.DBus";
constexpr char object_manager[] = "org.freedesktop.DBus.ObjectManager";
// A measurement stays the reading for this long when no other comes.
constexpr double measurement_lasts_s = 5;
// While the strap does not measure, it is looked for this often.
constexpr auto look_every = std::chrono::seconds(5);
// A strap that cannot be connected, or whose measurements cannot be had,
// is told of once at first, then this often. Such changes of state are few and are never left out
// for the rate of notices; what may come with every measurement is.
constexpr auto connect_failure_told_every = std::chrono::minutes(1);
// Without an address, the strongest strap seen within this time of
// discovering is taken.
constexpr auto choose_within = std::chrono::seconds(3);
// Connecting to a strap that is not yet in reach may take BlueZ this long.
constexpr std::uint64_t connect_timeout_us = 30'000'000;
// So many messages are taken a turn, so that the service answers between
// them.
constexpr int messages_a_turn = 64;

std::string in_hex(std::span<std::uint8_t const> bytes)
{
    std::string shown;
    for (std::uint8_t const byte : bytes) {
        std::array<char, 4> digits{};
        std::ignore =
            std::snprintf(digits.data(), digits.size(), "%s%02x", shown.empty() ? "" : " ", byte);
        shown += digits.data();
    }
    return shown.empty() ? "no bytes" : shown;
}

std::string failure_of(sd_bus_message* reply)
{
    return bluetooth_failure(sd_bus_message_get_error(reply), sd_bus_message_get_errno(reply));
}

} // namespace

strap::strap(bus_handle bus, notices& log, status_teller tell_status)
    : bus_(std::move(bus)), log_(log), tell_status_(std::move(tell_status))
{
}

result<> strap::listen()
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
         handler<&strap::on_owner_changed>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesAdded'",
         handler<&strap::on_interfaces_added>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesRemoved'",
         handler<&strap::on_interfaces_removed>},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged'",
         handler<&strap::on_properties_changed>},
    };
    for (auto const& [match, handler] : rules)
        if (int const added =
                sd_bus_add_match_async(bus_.get(), nullptr, match, handler, nullptr, this);
            added < 0)
            return failure{std::string("cannot listen on the system bus: ")
                           + std::strerror(-added)};
    return done();
}

void strap::serve(std::string owner, std::string const& address, beat_recorder* recorder,
                  bluez_objects const& objects)
{
    owner_ = std::move(owner);
    name_after(address);
    recorder_ = recorder;
    take_objects(objects);
}

void strap::name_after(std::string const& address)
{
    address_ = address;
    name_ = address.empty() ? "sensor" : "sensor " + address;
    implausible_rates_.emplace(name_, "rate", "rates", rr_interval::kept_rates());
    implausible_intervals_.emplace(name_, "RR interval", "RR intervals", rr_interval::kept_range());
}

void strap::enter(state next, std::string const& loss)
{
    pending_.reset();
    if (state_ == state::measuring && next != state::measuring)
        latest_bpm_.reset();
    bool const newly = state_ != next;
    state_ = next;
    switch (next) {
    case state::away:
    case state::waiting_for_services:
        next_look_ = clock::now() + look_every;
        if (!loss.empty() && !std::exchange(loss_told_, true))
            changes_.tell(name_ + ": " + loss, "; empty replies until it is back");
        // A strap that is lost is looked for again.
        if (next == state::away)
            start_discovery();
        else
            stop_discovery();
        break;
    case state::discovering:
        next_look_ = choose_by_ = clock::now() + choose_within;
        start_discovery();
        if (newly)
            report(address_.empty() ? "sensor: looking for a heart-rate strap"
                                    : name_ + ": not known yet; looking for it");
        break;
    case state::looking:
        next_look_ = clock::now() + look_every;
        pending_ = call("/", object_manager, "GetManagedObjects", handler<&strap::on_objects>);
        break;
    case state::connecting:
        pending_ = call(device_path_.c_str(), bluez_device_interface, "Connect",
                        handler<&strap::on_connected>, connect_timeout_us);
        break;
    case state::subscribing:
        stop_discovery();
        pending_ = call(measurement_path_.c_str(), bluez_characteristic_interface, "StartNotify",
                        handler<&strap::on_notifying>);
        break;
    case state::measuring:
        tell_measuring();
        break;
    }
    // A call that cannot even be sent waits for the next look.
    if (!pending_
        && (next == state::looking || next == state::connecting || next == state::subscribing)) {
        state_ = state::away;
        next_look_ = clock::now() + look_every;
    }
    tell_status();
}

// What was told of losses and failures is forgotten once it measures.
void strap::tell_measuring()
{
    loss_told_ = false;
    connect_failure_told_.reset();
    notify_failure_told_.reset();
    changes_.tell(name_ + ": measuring",
                  battery_ ? " (battery " + std::to_string(*battery_) + " %)" : std::string());
}

void strap::tell_status() const
{
    if (!tell_status_)
        return;
    char const* said = "away";
    switch (state_) {
    case state::away:
        break;
    case state::looking:
    case state::discovering:
        said = "looking for the strap";
        break;
    case state::connecting:
        said = "connecting";
        break;
    case state::waiting_for_services:
        said = "connected, waiting for its services";
        break;
    case state::subscribing:
        said = "asking for its measurements";
        break;
    case state::measuring:
        said = off_chest_ ? "off the chest" : "measuring";
        break;
    }
    tell_status_(name_ + ": " + said);
}

slot_handle strap::call(char const* path, char const* interface, char const* member,
                        sd_bus_message_handler_t answered, std::uint64_t timeout_us)
{
    if (!bus_)
        return nullptr;
    sd_bus_message* made = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &made, bluez_name, path, interface, member) < 0)
        return nullptr;
    message_handle const message(made);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus_.get(), &slot, message.get(), answered, this, timeout_us) < 0)
        return nullptr;
    return slot_handle(slot);
}

void strap::advance_to(double elapsed_s)
{
    now_s_ = elapsed_s;
    take_messages();
    implausible_rates_->tell(log_);
    implausible_intervals_->tell(log_);
    changes_.tell_held();
    if (looks_on_a_timer() && clock::now() >= next_look_)
        look();
}

reading strap::reading_at(double elapsed_s)
{
    reading now;
    now.rr_ms = latest_rr_ms_;
    now.rmssd_ms = variability_.rmssd_ms();
    now.battery = battery_;
    if (latest_at_s_)
        now.age_s = elapsed_s - *latest_at_s_;
    if (state_ != state::measuring)
        now.now = reading::state::away;
    else if (off_chest_)
        now.now = reading::state::no_contact;
    else if (!latest_bpm_ || !now.age_s)
        now.now = reading::state::waiting;
    else if (*now.age_s > measurement_lasts_s)
        now.now = reading::state::silent;
    else
        now = {reading::state::measuring,
               latest_bpm_,
               now.rr_ms,
               now.rmssd_ms,
               now.age_s,
               now.battery};
    return now;
}

int strap::descriptor() const
{
    return bus_ ? sd_bus_get_fd(bus_.get()) : -1;
}

short strap::events() const
{
    int const wanted = bus_ ? sd_bus_get_events(bus_.get()) : 0;
    return static_cast<short>(wanted > 0 ? wanted : POLLIN);
}

void strap::take_input(double elapsed_s)
{
    now_s_ = elapsed_s;
    take_messages();
}

std::optional<live_source::clock::time_point> strap::next_deadline() const
{
    auto due = changes_.next_deadline();
    if (looks_on_a_timer())
        due = due ? std::min(*due, next_look_) : next_look_;
    // The bus's timeouts are on CLOCK_MONOTONIC, steady_clock's own.
    std::uint64_t bus_due_us = UINT64_MAX;
    if (bus_ && sd_bus_get_timeout(bus_.get(), &bus_due_us) >= 0 && bus_due_us != UINT64_MAX) {
        clock::time_point const bus_due{std::chrono::microseconds(bus_due_us)};
        due = due ? std::min(*due, bus_due) : bus_due;
    }
    return due;
}

bool strap::looks_on_a_timer() const
{
    return state_ == state::away || state_ == state::looking
           || state_ == state::waiting_for_services || state_ == state::discovering;
}

bool strap::connected() const
{
    return state_ == state::waiting_for_services || state_ == state::subscribing
           || state_ == state::measuring;
}

bool strap::from_bluez(sd_bus_message* message) const
{
    char const* sender = sd_bus_message_get_sender(message);
    return !owner_.empty() && sender != nullptr && owner_ == sender;
}

// Asks BlueZ for what it knows now, on a new connection to the bus if the
// old one went away.
void strap::look()
{
    // The strongest strap seen in time is taken; else BlueZ is asked again,
    // since one may have been paired or connected meanwhile.
    if (state_ == state::discovering && address_.empty() && !candidates_.empty()) {
        choose(*std::ranges::max_element(
            candidates_, {}, [](bluez_device const& seen) { return seen.rssi.value_or(-1000); }));
        return;
    }
    if (bus_) {
        enter(state::looking);
        return;
    }
    next_look_ = clock::now() + look_every;
    connect_bus();
}

void strap::connect_bus()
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
                                 "GetNameOwner", handler<&strap::on_owner>, this, "s", bluez_name)
        >= 0)
        owner_asked_.reset(slot);
}

void strap::take_messages()
{
    for (int taken = 0; bus_ && taken < messages_a_turn; ++taken) {
        int const processed = sd_bus_process(bus_.get(), nullptr);
        if (processed == 0)
            return;
        if (processed < 0) {
            // Everything is looked for again on a new connection.
            pending_.reset();
            owner_asked_.reset();
            discovering_on_.clear();
            bus_.reset();
            owner_.clear();
            enter(state::away,
                  std::string("the system bus went away (") + std::strerror(-processed) + ")");
        }
    }
}

namespace {

bool powered_adapter_of(bluez_objects const& objects, std::string const& device_path)
{
    return std::ranges::any_of(objects.adapters, [&](bluez_adapter const& adapter) {
        return adapter.powered && device_path.starts_with(adapter.path + "/");
    });
}

// The strap as one of the adapters knows it: the one connected, of a strap
// linked through two the one whose measurement BlueZ has resolved, else
// that of the first powered adapter, in the adapters' order, other than the
// one that last failed to connect it where there is another.
bluez_device const* known_strap(bluez_objects const& objects, std::string const& address,
                                std::string const& failed_path)
{
    bluez_device const* chosen = nullptr;
    bluez_device const* connected = nullptr;
    auto const rank = [&](bluez_device const& device) {
        return std::tuple(!powered_adapter_of(objects, device.path), device.path == failed_path,
                          device.path);
    };
    auto const usable = [](bluez_device const* device) {
        return device->services_resolved && device->measurement_path.has_value();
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

void strap::take_objects(bluez_objects const& objects)
{
    adapters_ = objects.adapters;
    bluez_device const* device =
        address_.empty() ? nullptr : known_strap(objects, address_, failed_path_);
    if (device == nullptr) {
        discover(objects);
        return;
    }
    device_path_ = device->path;
    measurement_path_ = device->measurement_path.value_or("");
    take_battery(device->battery);
    // Its services can be used only once BlueZ has resolved them.
    if (device->connected && device->services_resolved && !measurement_path_.empty())
        enter(state::subscribing);
    else if (device->connected)
        enter(state::waiting_for_services);
    else if (!powered_adapter_of(objects, device->path))
        enter(state::away, "Bluetooth is off: bluetoothctl power on");
    else
        enter(state::connecting);
}

// Without a strap known to serve, the one connected is taken, else BlueZ
// looks for one: the heart-rate devices it knows are candidates already.
void strap::discover(bluez_objects const& objects)
{
    candidates_.clear();
    for (auto const& known : objects.devices)
        if (known.offers_heart_rate
            && (address_.empty() || same_ignoring_case(known.address, address_))) {
            if (known.connected) {
                choose(known);
                return;
            }
            take_candidate(known);
        }
    // Nothing is found with Bluetooth off; it is acted on once it is on.
    if (std::ranges::none_of(objects.adapters, &bluez_adapter::powered)) {
        enter(state::away, "Bluetooth is off: bluetoothctl power on");
        return;
    }
    enter(state::discovering);
}

// A heart-rate strap seen: the one named is taken at once.
void strap::take_candidate(bluez_device const& device)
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
}

void strap::take_candidate_properties(sd_bus_message* message, char const* path)
{
    auto const known = std::ranges::find(candidates_, std::string(path), &bluez_device::path);
    if (known == candidates_.end())
        return;
    std::ignore = read_device_properties(message, *known);
}

// A copy, since the device may be one of the candidates, which go.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void strap::choose(bluez_device device)
{
    std::string const seen =
        (device.name.empty() ? "" : " " + device.name)
        + (device.rssi ? ", " + std::to_string(*device.rssi) + " dBm" : std::string());
    bool const found = address_.empty() || state_ == state::discovering;
    name_after(device.address);
    candidates_.clear();
    device_path_ = device.path;
    measurement_path_ = device.measurement_path.value_or("");
    take_battery(device.battery);
    if (found)
        report("sensor: found " + device.address + seen
               + (device.connected ? ": connected" : ": connecting"));
    if (device.connected)
        enter(state::looking);
    else
        enter(state::connecting);
}

// Each adapter that is on discovers heart-rate devices over Bluetooth LE for
// hb_sim, as strap apps have their phones do.
void strap::start_discovery()
{
    if (!bus_ || owner_.empty())
        return;
    for (auto const& adapter : adapters_) {
        if (!adapter.powered
            || std::ranges::find(discovering_on_, adapter.path) != discovering_on_.end())
            continue;
        sd_bus_message* made = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &made, bluez_name, adapter.path.c_str(),
                                           bluez_adapter_interface, "SetDiscoveryFilter")
            < 0)
            continue;
        message_handle const filter(made);
        int step = sd_bus_message_open_container(made, 'a', "{sv}");
        if (step >= 0)
            step = sd_bus_message_append(made, "{sv}", "UUIDs", "as", 1, heart_rate_service_uuid);
        if (step >= 0)
            step = sd_bus_message_append(made, "{sv}", "Transport", "s", "le");
        if (step >= 0)
            step = sd_bus_message_close_container(made);
        // Their answers change nothing: a discovery refused leaves the look.
        if (step >= 0)
            step = sd_bus_call_async(bus_.get(), nullptr, made, nullptr, nullptr, 0);
        if (step >= 0
            && sd_bus_call_method_async(bus_.get(), nullptr, bluez_name, adapter.path.c_str(),
                                        bluez_adapter_interface, "StartDiscovery", nullptr, nullptr,
                                        "")
                   >= 0)
            discovering_on_.push_back(adapter.path);
    }
}

void strap::stop_discovery()
{
    if (!bus_)
        return;
    for (auto const& adapter : discovering_on_)
        std::ignore = sd_bus_call_method_async(bus_.get(), nullptr, bluez_name, adapter.c_str(),
                                               bluez_adapter_interface, "StopDiscovery", nullptr,
                                               nullptr, "");
    discovering_on_.clear();
}

// The charge as the strap is found, and as it falls to 20 % and to 10 %.
void strap::take_battery(std::optional<int> percentage)
{
    if (!percentage)
        return;
    for (int const low : {20, 10})
        if (battery_ && *battery_ > low && *percentage <= low)
            changes_.tell(name_ + ": battery low", ", " + std::to_string(*percentage) + " %");
    battery_ = percentage;
}

void strap::take_value(std::span<std::uint8_t const> value)
{
    auto const measured = parse_heart_rate_measurement(value);
    if (!measured) {
        log_.tell(name_ + ": skipped a malformed heart rate measurement (" + in_hex(value) + ")");
        return;
    }
    // Measurements may come before the answer that asked for them.
    if (state_ != state::measuring)
        enter(state::measuring);
    latest_at_s_ = now_s_;
    bool const touching = !measured->contact_supported || measured->contact_detected;
    if (off_chest_ != !touching) {
        log_.tell(name_ + (touching ? ": touches the skin again" : ": does not touch the skin"));
        off_chest_ = !touching;
        tell_status();
    }
    if (!touching)
        return;
    // A rate of 0 is none yet, no heart's artefact.
    if (measured->rate_bpm == 0)
        latest_bpm_.reset();
    else if (rr_interval::plausible_bpm(measured->rate_bpm))
        latest_bpm_ = measured->rate_bpm;
    else
        implausible_rates_->count(log_);
    for (double const interval_ms : measured->rr_ms) {
        if (!rr_interval::plausible_ms(interval_ms)) {
            implausible_intervals_->count(log_);
            continue;
        }
        latest_rr_ms_ = interval_ms;
        variability_.take(interval_ms);
        if (recorder_)
            recorder_->record(interval_ms);
    }
}

void strap::take_device_properties(sd_bus_message* message)
{
    std::optional<bool> now_connected;
    std::optional<bool> resolved;
    std::ignore = read_properties(message, [&](std::string_view name) -> int {
        if (name != "Connected" && name != "ServicesResolved")
            return 0;
        int value = 0;
        int const read = sd_bus_message_read(message, "v", "b", &value);
        if (read > 0)
            (name == "Connected" ? now_connected : resolved) = value != 0;
        return read;
    });
    // While connecting, only the connection itself is news; a failure is
    // the answer's to tell.
    if (state_ == state::connecting) {
        if (now_connected == true)
            enter(state::looking);
        return;
    }
    // Services that go are a loss like a disconnect.
    if (now_connected == false || resolved == false) {
        if (connected())
            enter(state::away, "disconnected");
        return;
    }
    // A connection is looked at, and its measurements can be asked for once
    // its services are resolved.
    bool const newly_resolved =
        resolved == true && (state_ == state::waiting_for_services || state_ == state::looking);
    if (newly_resolved || (now_connected == true && !connected()))
        enter(state::looking);
}

void strap::take_battery_properties(sd_bus_message* message)
{
    std::optional<int> percentage;
    std::ignore = read_battery_properties(message, percentage);
    take_battery(percentage);
}

void strap::take_adapter_properties(sd_bus_message* message)
{
    // Other changes, as Discovering, come without Powered.
    std::optional<bool> powered;
    std::ignore = read_properties(message, [&](std::string_view name) -> int {
        if (name != "Powered")
            return 0;
        int value = 0;
        int const read = sd_bus_message_read(message, "v", "b", &value);
        if (read > 0)
            powered = value != 0;
        return read;
    });
    if (!powered)
        return;
    // A strap waits for Bluetooth to be on; it is acted on at once.
    char const* path = sd_bus_message_get_path(message);
    for (auto& adapter : adapters_)
        if (path != nullptr && adapter.path == path)
            adapter.powered = *powered;
    if (*powered && looks_on_a_timer())
        enter(state::looking);
}

void strap::take_measurement_properties(sd_bus_message* message)
{
    std::vector<std::uint8_t> value;
    bool valued = false;
    std::optional<bool> notifying;
    std::ignore = read_properties(message, [&](std::string_view name) -> int {
        if (name == "Notifying") {
            int on = 0;
            int const read = sd_bus_message_read(message, "v", "b", &on);
            if (read > 0)
                notifying = on != 0;
            return read;
        }
        if (name != "Value")
            return 0;
        void const* bytes = nullptr;
        std::size_t size = 0;
        int step = sd_bus_message_enter_container(message, 'v', "ay");
        if (step >= 0)
            step = sd_bus_message_read_array(message, 'y', &bytes, &size);
        if (step >= 0) {
            auto const* first = static_cast<std::uint8_t const*>(bytes);
            value.assign(first, first + size);
            valued = true;
            step = sd_bus_message_exit_container(message);
        }
        return step < 0 ? step : 1;
    });
    // Only what comes once the measurements were asked for is theirs.
    if (valued && (state_ == state::subscribing || state_ == state::measuring))
        take_value(value);
    if (notifying == false && state_ == state::measuring)
        enter(state::waiting_for_services);
}

void strap::on_owner_changed(sd_bus_message* message)
{
    char const* sender = sd_bus_message_get_sender(message);
    char const* name = nullptr;
    char const* old_owner = nullptr;
    char const* new_owner = nullptr;
    if (sender == nullptr || std::strcmp(sender, bus_name) != 0
        || sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0
        || std::strcmp(name, bluez_name) != 0)
        return;
    owner_ = new_owner;
    if (owner_.empty()) {
        enter(state::away, "the Bluetooth service left the system bus");
        return;
    }
    changes_.tell(name_ + ": the Bluetooth service is back");
    enter(state::looking);
}

void strap::on_owner(sd_bus_message* reply)
{
    char const* owner = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) == 0
        && sd_bus_message_read(reply, "s", &owner) > 0) {
        owner_ = owner;
        enter(state::looking);
    }
    owner_asked_.reset();
}

void strap::on_interfaces_added(sd_bus_message* message)
{
    if (!from_bluez(message))
        return;
    // A device that a discovery finds is a candidate.
    if (state_ == state::discovering) {
        if (auto const device = device_added(message); device && device->offers_heart_rate)
            take_candidate(*device);
        return;
    }
    // Its services appear once it is connected; it may itself be known anew.
    if (looks_on_a_timer())
        enter(state::looking);
}

void strap::on_interfaces_removed(sd_bus_message* message)
{
    char const* path = nullptr;
    if (!from_bluez(message) || sd_bus_message_read(message, "o", &path) < 0)
        return;
    // A disconnected strap's services go before it is told disconnected.
    if (path == device_path_)
        enter(state::away, "no longer known to the Bluetooth service");
    else if (path == measurement_path_
             && (state_ == state::subscribing || state_ == state::measuring))
        enter(state::waiting_for_services);
}

void strap::on_properties_changed(sd_bus_message* message)
{
    char const* path = sd_bus_message_get_path(message);
    char const* interface = nullptr;
    if (!from_bluez(message) || path == nullptr
        || sd_bus_message_read(message, "s", &interface) < 0)
        return;
    if (path == device_path_ && std::strcmp(interface, bluez_device_interface) == 0)
        take_device_properties(message);
    else if (path == device_path_ && std::strcmp(interface, bluez_battery_interface) == 0)
        take_battery_properties(message);
    else if (std::ranges::find(adapters_, std::string(path), &bluez_adapter::path)
                 != adapters_.end()
             && std::strcmp(interface, bluez_adapter_interface) == 0)
        take_adapter_properties(message);
    else if (state_ == state::discovering && std::strcmp(interface, bluez_device_interface) == 0)
        take_candidate_properties(message, path);
    else if (path == measurement_path_
             && std::strcmp(interface, bluez_characteristic_interface) == 0)
        take_measurement_properties(message);
}

void strap::on_objects(sd_bus_message* reply)
{
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        enter(state::away, failure_of(reply));
        return;
    }
    if (!from_bluez(reply))
        return;
    auto const objects = objects_of(reply);
    if (!objects) {
        log_.tell(name_ + ": " + objects.why());
        enter(state::away);
        return;
    }
    take_objects(*objects);
}

void strap::on_connected(sd_bus_message* reply)
{
    bool const failed = sd_bus_message_is_method_error(reply, nullptr) != 0;
    if (!failed || sd_bus_message_is_method_error(reply, "org.bluez.Error.AlreadyConnected") != 0) {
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
    if (!connect_failure_told_ || now - *connect_failure_told_ >= connect_failure_told_every) {
        connect_failure_told_ = now;
        report(name_ + ": cannot connect (" + failure_of(reply) + "); trying again every "
               + std::to_string(std::chrono::seconds(look_every).count()) + " s");
    }
    enter(state::away);
}

void strap::on_notifying(sd_bus_message* reply)
{
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        auto const now = clock::now();
        if (!notify_failure_told_ || now - *notify_failure_told_ >= connect_failure_told_every) {
            notify_failure_told_ = now;
            report(name_ + ": its measurements cannot be had (" + failure_of(reply)
                   + "); asking again every "
                   + std::to_string(std::chrono::seconds(look_every).count()) + " s");
        }
        enter(state::waiting_for_services);
        return;
    }
    enter(state::measuring);
}
