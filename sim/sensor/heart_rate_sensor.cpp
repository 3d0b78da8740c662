// SPDX-License-Identifier: MIT
#include "sensor/heart_rate_sensor.hpp"

#include "base/messages.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/rr_interval.hpp"
#include "sensor/bluez_objects.hpp"
#include "sensor/heart_rate_measurement.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>
#include <time.h>

namespace {

using clock = std::chrono::steady_clock;

constexpr char bus_name[] = "org.freedesktop.DBus";
constexpr char object_manager[] = "org.freedesktop.DBus.ObjectManager";
// A measurement stays the reading for this long when no other comes.
constexpr double measurement_lasts_s = 5;
// While no measurement comes, the strap is looked for this often.
constexpr auto retry_every = std::chrono::seconds(5);
// A strap that stays away is told of once at first, then this often. Such
// changes of state are few and are never left out for the rate of notices;
// what may come with every measurement is.
constexpr auto away_told_every = std::chrono::minutes(1);
// What the start may wait for the Bluetooth service; while serving, nothing
// waits for it.
constexpr std::uint64_t start_call_timeout_us = 5'000'000;
// Connecting to a strap that is not yet in reach may take BlueZ this long.
constexpr std::uint64_t connect_timeout_us = 30'000'000;
// So many messages are taken a turn, so that the service answers between
// them.
constexpr int messages_a_turn = 64;

struct bus_closer {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using bus_handle = std::unique_ptr<sd_bus, bus_closer>;

struct message_releaser {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using message_handle = std::unique_ptr<sd_bus_message, message_releaser>;

struct bus_error {
    sd_bus_error error{};
    bus_error() = default;
    bus_error(bus_error const&) = delete;
    bus_error& operator=(bus_error const&) = delete;
    ~bus_error() { sd_bus_error_free(&error); }
    [[nodiscard]] bool service_absent() const
    {
        return sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                      SD_BUS_ERROR_NAME_HAS_NO_OWNER)
               != 0;
    }
};

std::string bluetooth_failure(sd_bus_error const* error, int code)
{
    if (error != nullptr && error->message != nullptr)
        return error->message;
    return std::strerror(code < 0 ? -code : code);
}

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

class strap : public heart, public live_source {
public:
    strap(bus_handle bus, std::string owner, std::string address, notices& log,
          std::optional<beat_recorder> recorder)
        : bus_(std::move(bus)), owner_(std::move(owner)), address_(std::move(address)), log_(log),
          recorder_(std::move(recorder)),
          implausible_rates_("sensor " + address_, "rate", "rates", rr_interval::kept_rates()),
          implausible_intervals_("sensor " + address_, "RR interval", "RR intervals",
                                 rr_interval::kept_range())
    {
    }

    // Listens to what BlueZ and the bus tell of the strap.
    [[nodiscard]] result<> listen();
    // Goes on from what BlueZ had of it at the start.
    void start(std::vector<bluez_device> const& devices)
    {
        take_devices(devices);
        // What changed before the rules were in place shows in a second look.
        look_again();
    }

    void advance_to(double elapsed_s) override
    {
        now_s_ = elapsed_s;
        take_messages();
        implausible_rates_.tell(log_);
        implausible_intervals_.tell(log_);
        if (!receiving_ && clock::now() >= next_look_)
            look_again();
    }

    [[nodiscard]] std::optional<double> reading_at(double elapsed_s) override
    {
        if (!receiving_ || off_chest_ || !latest_bpm_
            || elapsed_s - latest_at_s_ > measurement_lasts_s)
            return std::nullopt;
        return latest_bpm_;
    }

    [[nodiscard]] int descriptor() const override { return bus_ ? sd_bus_get_fd(bus_.get()) : -1; }

    [[nodiscard]] short events() const override
    {
        int const wanted = bus_ ? sd_bus_get_events(bus_.get()) : 0;
        return static_cast<short>(wanted > 0 ? wanted : POLLIN);
    }

    void take_input(double elapsed_s) override
    {
        now_s_ = elapsed_s;
        take_messages();
    }

    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;

private:
    // Goes on from what BlueZ has of it: connects it, or asks for its
    // measurements.
    void take_devices(std::vector<bluez_device> const& devices);
    void take_messages();
    void look_again();
    void connect_bus();
    // Stops the reading, telling why once until the strap measures again.
    void lost(std::string const& why);
    // Stops the reading until the measurements are asked for again.
    void pause();
    void connect_device();
    void start_notify();
    void take_value(std::span<std::uint8_t const> value);
    void take_device_properties(sd_bus_message* message);
    void take_measurement_properties(sd_bus_message* message);
    [[nodiscard]] bool from_bluez(sd_bus_message* message) const;

    static int on_owner_changed(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_interfaces_added(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_interfaces_removed(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_properties_changed(sd_bus_message* message, void* self, sd_bus_error*);
    static int on_objects(sd_bus_message* reply, void* self, sd_bus_error*);
    static int on_connected(sd_bus_message* reply, void* self, sd_bus_error*);
    static int on_notifying(sd_bus_message* reply, void* self, sd_bus_error*);

    bus_handle bus_;
    // The unique name of BlueZ on the bus, the only sender it believes; empty
    // while BlueZ is not there.
    std::string owner_;
    std::string address_;
    notices& log_;
    std::optional<beat_recorder> recorder_;
    rr_interval::skipped implausible_rates_;
    rr_interval::skipped implausible_intervals_;
    std::string device_path_;
    std::string measurement_path_;
    bool connected_ = false;
    bool receiving_ = false;
    bool objects_asked_ = false;
    bool look_once_more_ = false;
    bool connect_asked_ = false;
    bool notify_asked_ = false;
    clock::time_point next_look_ = clock::now() + retry_every;
    bool lost_told_ = false;
    std::optional<clock::time_point> away_told_;
    double now_s_ = 0;
    std::optional<double> latest_bpm_;
    double latest_at_s_ = 0;
    bool off_chest_ = false;
};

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
         on_owner_changed},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesAdded'",
         on_interfaces_added},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
         "member='InterfacesRemoved'",
         on_interfaces_removed},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged'",
         on_properties_changed},
    };
    for (auto const& [match, handler] : rules)
        if (int const added =
                sd_bus_add_match_async(bus_.get(), nullptr, match, handler, nullptr, this);
            added < 0)
            return failure{std::string("--sensor: cannot listen on the system bus: ")
                           + std::strerror(-added)};
    return done();
}

void strap::take_messages()
{
    for (int taken = 0; bus_ && taken < messages_a_turn; ++taken) {
        int const processed = sd_bus_process(bus_.get(), nullptr);
        if (processed == 0)
            return;
        if (processed < 0) {
            // Everything is looked for again on a new connection.
            bus_.reset();
            owner_.clear();
            objects_asked_ = connect_asked_ = notify_asked_ = false;
            lost(std::string("the system bus went away (") + std::strerror(-processed) + ")");
        }
    }
}

std::optional<clock::time_point> strap::next_deadline() const
{
    std::optional<clock::time_point> due;
    if (!receiving_)
        due = next_look_;
    // The bus's timeouts are on CLOCK_MONOTONIC, steady_clock's own.
    std::uint64_t bus_due_us = UINT64_MAX;
    if (bus_ && sd_bus_get_timeout(bus_.get(), &bus_due_us) >= 0 && bus_due_us != UINT64_MAX) {
        clock::time_point const bus_due{std::chrono::microseconds(bus_due_us)};
        due = due ? std::min(*due, bus_due) : bus_due;
    }
    return due;
}

bool strap::from_bluez(sd_bus_message* message) const
{
    char const* sender = sd_bus_message_get_sender(message);
    return !owner_.empty() && sender != nullptr && owner_ == sender;
}

void strap::lost(std::string const& why)
{
    if (!lost_told_)
        report("sensor " + address_ + ": " + why + "; empty replies until it is back");
    lost_told_ = true;
    connected_ = false;
    pause();
}

void strap::pause()
{
    receiving_ = false;
    notify_asked_ = false;
    latest_bpm_.reset();
    next_look_ = clock::now() + retry_every;
}

// Asks BlueZ for what it knows now; the answer goes on in on_objects.
void strap::look_again()
{
    next_look_ = clock::now() + retry_every;
    if (!bus_)
        connect_bus();
    if (!bus_)
        return;
    if (objects_asked_) {
        look_once_more_ = true;
        return;
    }
    int const asked = sd_bus_call_method_async(bus_.get(), nullptr, bluez_name, "/", object_manager,
                                               "GetManagedObjects", on_objects, this, "");
    objects_asked_ = asked >= 0;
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
    // Who owns the name now is told by the reply; a later owner, by
    // NameOwnerChanged.
    std::ignore = sd_bus_call_method_async(
        bus_.get(), nullptr, bus_name, "/org/freedesktop/DBus", bus_name, "GetNameOwner",
        [](sd_bus_message* reply, void* self, sd_bus_error*) {
            char const* owner = nullptr;
            if (!sd_bus_message_is_method_error(reply, nullptr)
                && sd_bus_message_read(reply, "s", &owner) > 0) {
                static_cast<strap*>(self)->owner_ = owner;
                static_cast<strap*>(self)->look_again();
            }
            return 0;
        },
        this, "s", bluez_name);
}

void strap::take_devices(std::vector<bluez_device> const& devices)
{
    auto const device = std::ranges::find_if(
        devices, [&](auto const& known) { return same_ignoring_case(known.address, address_); });
    if (device == devices.end()) {
        lost("no longer known to the Bluetooth service");
        return;
    }
    device_path_ = device->path;
    measurement_path_ = device->measurement_path.value_or("");
    connected_ = device->connected;
    if (!connected_)
        connect_device();
    else if (!measurement_path_.empty() && !receiving_)
        start_notify();
}

void strap::connect_device()
{
    if (connect_asked_)
        return;
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &call, bluez_name, device_path_.c_str(),
                                       bluez_device_interface, "Connect")
        < 0)
        return;
    message_handle const owned(call);
    connect_asked_ =
        sd_bus_call_async(bus_.get(), nullptr, call, on_connected, this, connect_timeout_us) >= 0;
}

void strap::start_notify()
{
    if (notify_asked_)
        return;
    notify_asked_ = sd_bus_call_method_async(
                        bus_.get(), nullptr, bluez_name, measurement_path_.c_str(),
                        bluez_characteristic_interface, "StartNotify", on_notifying, this, "")
                    >= 0;
}

void strap::take_value(std::span<std::uint8_t const> value)
{
    auto const measured = parse_heart_rate_measurement(value);
    if (!measured) {
        log_.tell("sensor " + address_ + ": skipped a malformed heart rate measurement ("
                  + in_hex(value) + ")");
        return;
    }
    receiving_ = true;
    lost_told_ = false;
    away_told_.reset();
    latest_at_s_ = now_s_;
    bool const touching = !measured->contact_supported || measured->contact_detected;
    if (off_chest_ != !touching)
        log_.tell("sensor " + address_
                  + (touching ? ": touches the skin again" : ": does not touch the skin"));
    off_chest_ = !touching;
    if (!touching)
        return;
    if (rr_interval::plausible_bpm(measured->rate_bpm))
        latest_bpm_ = measured->rate_bpm;
    else
        implausible_rates_.count(log_);
    for (double const interval_ms : measured->rr_ms) {
        if (!rr_interval::plausible_ms(interval_ms))
            implausible_intervals_.count(log_);
        else if (recorder_)
            recorder_->record(interval_ms, log_);
    }
}

void strap::take_device_properties(sd_bus_message* message)
{
    std::optional<bool> connected;
    std::ignore = read_properties(message, [&](std::string_view name) -> int {
        if (name != "Connected")
            return 0;
        int value = 0;
        int const read = sd_bus_message_read(message, "v", "b", &value);
        connected = value != 0;
        return read;
    });
    if (!connected || *connected == connected_)
        return;
    connected_ = *connected;
    if (connected_) {
        look_again();
        return;
    }
    connect_asked_ = false;
    lost("disconnected");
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
    if (valued)
        take_value(value);
    if (notifying == false && receiving_)
        pause();
}

int strap::on_owner_changed(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    char const* sender = sd_bus_message_get_sender(message);
    char const* name = nullptr;
    char const* old_owner = nullptr;
    char const* new_owner = nullptr;
    if (sender == nullptr || std::strcmp(sender, bus_name) != 0
        || sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0
        || std::strcmp(name, bluez_name) != 0)
        return 0;
    sensor.owner_ = new_owner;
    sensor.objects_asked_ = sensor.connect_asked_ = sensor.notify_asked_ = false;
    if (sensor.owner_.empty()) {
        sensor.lost("the Bluetooth service left the system bus");
        return 0;
    }
    report("sensor " + sensor.address_ + ": the Bluetooth service is back");
    sensor.look_again();
    return 0;
}

int strap::on_interfaces_added(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    // Its services appear once it is connected; it may itself be known anew.
    if (sensor.from_bluez(message) && !sensor.receiving_)
        sensor.look_again();
    return 0;
}

int strap::on_interfaces_removed(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    char const* path = nullptr;
    if (!sensor.from_bluez(message) || sd_bus_message_read(message, "o", &path) < 0)
        return 0;
    // A disconnected strap's services go before it is told disconnected.
    if (path == sensor.measurement_path_)
        sensor.pause();
    if (path == sensor.device_path_) {
        sensor.connect_asked_ = false;
        sensor.lost("no longer known to the Bluetooth service");
    }
    return 0;
}

int strap::on_properties_changed(sd_bus_message* message, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    char const* path = sd_bus_message_get_path(message);
    char const* interface = nullptr;
    if (!sensor.from_bluez(message) || path == nullptr
        || sd_bus_message_read(message, "s", &interface) < 0)
        return 0;
    if (path == sensor.device_path_ && std::strcmp(interface, bluez_device_interface) == 0)
        sensor.take_device_properties(message);
    else if (path == sensor.measurement_path_
             && std::strcmp(interface, bluez_characteristic_interface) == 0)
        sensor.take_measurement_properties(message);
    return 0;
}

int strap::on_objects(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    sensor.objects_asked_ = false;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        sensor.lost(std::string("the Bluetooth service did not answer (")
                    + bluetooth_failure(sd_bus_message_get_error(reply), 0) + ")");
        return 0;
    }
    if (sensor.from_bluez(reply)) {
        if (auto const devices = devices_of(reply))
            sensor.take_devices(*devices);
        else
            sensor.log_.tell("sensor " + sensor.address_ + ": " + devices.why());
    }
    if (std::exchange(sensor.look_once_more_, false))
        sensor.look_again();
    return 0;
}

int strap::on_connected(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    sensor.connect_asked_ = false;
    if (!sd_bus_message_is_method_error(reply, nullptr)) {
        sensor.look_again();
        return 0;
    }
    auto const now = clock::now();
    if (!sensor.away_told_ || now - *sensor.away_told_ >= away_told_every) {
        sensor.away_told_ = now;
        report("sensor " + sensor.address_ + ": cannot connect ("
               + bluetooth_failure(sd_bus_message_get_error(reply), 0) + "); trying again every "
               + std::to_string(std::chrono::seconds(retry_every).count()) + " s");
    }
    return 0;
}

int strap::on_notifying(sd_bus_message* reply, void* self, sd_bus_error*)
{
    auto& sensor = *static_cast<strap*>(self);
    sensor.notify_asked_ = false;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        sensor.log_.tell("sensor " + sensor.address_ + ": its measurements cannot be had ("
                         + bluetooth_failure(sd_bus_message_get_error(reply), 0) + ")");
        return 0;
    }
    sensor.receiving_ = true;
    sensor.lost_told_ = false;
    sensor.away_told_.reset();
    report("sensor " + sensor.address_ + ": measuring");
    return 0;
}

// The strap to serve among those that BlueZ knows.
result<bluez_device> chosen_device(std::vector<bluez_device> const& devices,
                                   std::optional<std::string> const& address)
{
    std::vector<bluez_device> offering;
    for (auto const& device : devices)
        if (device.offers_heart_rate
            && (address ? same_ignoring_case(device.address, *address) : device.connected))
            offering.push_back(device);
    if (offering.size() == 1)
        return offering.front();
    if (address)
        return failure{"--sensor: no device " + *address + " offers a heart rate"};
    if (offering.empty())
        return failure{"--sensor: no connected device offers a heart rate; name a paired one by "
                       "its address"};
    std::ranges::sort(offering, {}, &bluez_device::address);
    std::string addresses;
    for (auto const& device : offering)
        addresses += (addresses.empty() ? "" : ", ") + device.address;
    return failure{"--sensor: several connected devices offer a heart rate (" + addresses
                   + "): name one by its address"};
}

// A call that the start waits for, to BlueZ or to the bus.
result<message_handle> called(sd_bus* bus, char const* destination, char const* path,
                              char const* interface, char const* member,
                              char const* argument = nullptr)
{
    sd_bus_message* call = nullptr;
    int step = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
    message_handle const owned(call);
    if (step >= 0 && argument != nullptr)
        step = sd_bus_message_append(call, "s", argument);
    bus_error error;
    sd_bus_message* reply = nullptr;
    if (step >= 0)
        step = sd_bus_call(bus, call, start_call_timeout_us, &error.error, &reply);
    if (step >= 0)
        return message_handle(reply);
    if (error.service_absent())
        return failure{"--sensor: no Bluetooth service on the system bus"};
    return failure{std::string("--sensor: the Bluetooth service did not answer: ")
                   + bluetooth_failure(&error.error, step)};
}

} // namespace

result<heart_rate_sensor> open_heart_rate_sensor(std::optional<std::string> const& address,
                                                 std::optional<std::string> const& record_path,
                                                 notices& log)
{
    sd_bus* opened = nullptr;
    if (int const connected = sd_bus_open_system(&opened); connected < 0)
        return failure{std::string("--sensor: no Bluetooth service on the system bus (")
                       + std::strerror(-connected) + ")"};
    bus_handle bus(opened);
    auto const owner =
        called(bus.get(), bus_name, "/org/freedesktop/DBus", bus_name, "GetNameOwner", bluez_name);
    char const* owner_name = nullptr;
    if (!owner || sd_bus_message_read(owner->get(), "s", &owner_name) < 0)
        return failure{"--sensor: no Bluetooth service on the system bus"};
    auto const objects = called(bus.get(), bluez_name, "/", object_manager, "GetManagedObjects");
    if (!objects)
        return failure{objects.why()};
    auto const devices = devices_of(objects->get());
    if (!devices)
        return failure{"--sensor: " + devices.why()};
    auto const device = chosen_device(*devices, address);
    if (!device)
        return failure{device.why()};
    std::optional<beat_recorder> recorder;
    if (record_path) {
        auto recording = beat_recorder::open(*record_path, "sensor " + device->address);
        if (!recording)
            return failure{recording.why()};
        recorder.emplace(std::move(*recording));
    }
    auto sensor = std::make_unique<strap>(std::move(bus), owner_name, device->address, log,
                                          std::move(recorder));
    if (auto listening = sensor->listen(); !listening)
        return failure{listening.why()};
    sensor->start(*devices);
    live_source* const live = sensor.get();
    std::string served = device->address;
    return heart_rate_sensor{std::move(sensor), live, std::move(served)};
}
