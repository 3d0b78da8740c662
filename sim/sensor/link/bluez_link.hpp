// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "sensor/link/bluez_objects.hpp"
#include "sensor/link/bus.hpp"
#include "sensor/link/device_search.hpp"
#include "sensor/link/discovery.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What a link tells the side that knows what its values mean.
class link_events {
public:
    link_events() = default;
    link_events(link_events const&) = delete;
    link_events& operator=(link_events const&) = delete;

    // The link's state changed; so may have its name.
    virtual void on_link_changed() = 0;
    // The device to serve is now the one of this address.
    virtual void on_served(std::string const& address) = 0;
    // A value that the device notified.
    virtual void on_value(std::span<std::uint8_t const> value) = 0;
    // The charge of its battery, as it is found and as it changes.
    virtual void on_battery(int percentage) = 0;

protected:
    ~link_events() = default;
};

// A link through BlueZ to a Bluetooth LE sensor of one profile: the device
// named, or else one found, connected and subscribed to. Whatever goes, the
// device, BlueZ or the bus itself, is looked for again until it is back.
class bluez_link {
public:
    using clock = std::chrono::steady_clock;

    enum class state {
        // The device, BlueZ or the bus is not there; looked for again at the
        // next look.
        away,
        // BlueZ is asked what it knows of the device.
        looking,
        // BlueZ is asked to connect the device.
        connecting,
        // Connected, its characteristic not to be had yet; looked at again
        // when BlueZ adds to its objects, or at the next look.
        waiting_for_services,
        // No device is known to serve yet: BlueZ looks for devices of the
        // profile, and the one named, or else one by the owner's rule, is
        // taken.
        discovering,
        // Its characteristic's values are asked for.
        subscribing,
        notifying,
    };

    bluez_link(bus_handle bus, gatt_profile const& profile, notices& log, change_notices& changes,
               link_events& events);
    bluez_link(bluez_link const&) = delete;
    bluez_link& operator=(bluez_link const&) = delete;
    // Leaves the device as it was found: its values no longer asked for,
    // and disconnected if hb_sim connected it.
    ~bluez_link();

    // Listens to what BlueZ and the bus tell, before anything is asked of
    // BlueZ, so that no change is missed between its answer and the rules.
    [[nodiscard]] result<> listen();
    [[nodiscard]] sd_bus* bus() const { return bus_.get(); }
    // Serves the device with this address, or the one it finds when none is
    // given, the owner's before any other (`preferred`, if any, counting as
    // the owner's), going on from what BlueZ, whose unique name on the bus
    // is `owner`, had of it.
    void serve(std::string owner, std::string const& address, std::string preferred,
               bluez_objects const& objects);

    [[nodiscard]] state now() const { return state_; }
    // "sensor ADDRESS", as notices name it, and the address alone.
    [[nodiscard]] std::string const& name() const { return name_; }
    // What the device calls itself, as a terminal may show it (BlueZ's
    // objects make it so); empty while it has said nothing.
    [[nodiscard]] std::string const& device_name() const { return device_name_; }
    // Whether the device served is known to be the owner's: named on the
    // command line, paired or trusted.
    [[nodiscard]] bool owners() const { return owners_; }
    // Whether it went away because Bluetooth was switched off.
    [[nodiscard]] bool powered_off() const { return powered_off_; }
    // Whether, looking, it finds several devices in reach, none the owner's.
    [[nodiscard]] bool several_in_reach() const
    {
        return state_ == state::discovering && search_.several();
    }
    [[nodiscard]] std::string const& address() const { return address_; }

    // Takes what the bus brought, and looks again once a look is due.
    void advance();
    void read_messages();
    [[nodiscard]] int descriptor() const;
    [[nodiscard]] short events() const;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const;

private:
    // The one place where the state changes: cancels what the state left
    // started, tells the change and starts what the new state asks.
    // `loss` is why the device is away, told once until it notifies again.
    void enter(state next, std::string const& loss = {});
    // A call of one kind to BlueZ, at most one in flight whatever the state
    // does meanwhile: a state that asks while one is waits for its answer,
    // which BlueZ sends after every signal it sent before it, so that the
    // answer is never older than what was heard. Whether one is in flight.
    struct call_in_flight {
        slot_handle slot;
        std::string path;
    };
    [[nodiscard]] bool ask(call_in_flight& asked, std::string const& path, char const* interface,
                           char const* member, sd_bus_message_handler_t answered,
                           std::uint64_t timeout_us = 0);
    // Takes the answer to a call in flight: whether the state still waits
    // for it, `waiting` for the call of `wanted`. A state that waits for the
    // same call of another object asks it anew.
    [[nodiscard]] bool awaited(call_in_flight& asked, state waiting, std::string const& wanted);
    void look();
    void leave();
    void connect_bus();
    void apply_objects(bluez_objects const& objects);
    void discover(bluez_objects const& objects);
    void start_discovery();
    void stop_discovery();
    void consider(bluez_device const& device);
    void choose(bluez_device device);
    void ask_device_properties(char const* path);
    void on_device_properties(sd_bus_message* reply);
    void name_after(std::string const& address);
    [[nodiscard]] char const* no_radio() const;
    void apply_battery(std::optional<int> percentage);
    void apply_device_change(device_change const& change);
    void apply_adapter_change(char const* path, adapter_change const& change);
    void apply_characteristic_change(characteristic_change const& change);
    [[nodiscard]] bool from_bluez(sd_bus_message* message) const;
    [[nodiscard]] bool connected() const;
    [[nodiscard]] bool looks_on_a_timer() const;

    void on_owner_changed(sd_bus_message* message);
    void on_owner(sd_bus_message* reply);
    void on_interfaces_added(sd_bus_message* message);
    void on_interfaces_removed(sd_bus_message* message);
    void on_properties_changed(sd_bus_message* message);
    void on_objects(sd_bus_message* reply);
    void on_connected(sd_bus_message* reply);
    void on_notifying(sd_bus_message* reply);
    // sd-bus's handler for one of the above; none is taken while leaving,
    // when the events' side may be gone.
    template <void (bluez_link::*on)(sd_bus_message*)>
    static int handler(sd_bus_message* message, void* self, sd_bus_error* /*unused*/)
    {
        if (auto* link = static_cast<bluez_link*>(self); !link->leaving_)
            (link->*on)(message);
        return 0;
    }

    bus_handle bus_;
    gatt_profile const& profile_;
    notices& log_;
    // The device, or whatever says it is one, sets the pace of its changes.
    change_notices& changes_;
    link_events& events_;
    // The unique name of BlueZ on the bus, the only sender believed; empty
    // while BlueZ is not there.
    std::string owner_;
    std::string address_;
    std::string preferred_;
    std::string name_;
    std::string device_name_;
    bool powered_off_ = false;
    bool owners_ = false;
    std::string device_path_;
    std::string characteristic_path_;
    discovery discovery_;
    device_search search_;
    // Whether hb_sim connected the device itself, rather than found it
    // connected.
    bool connected_here_ = false;
    // The device, of one adapter, that last failed to connect.
    std::string failed_path_;

    state state_ = state::away;
    bool leaving_ = false;
    // The calls that the states start, and the bus's owner asked anew.
    call_in_flight objects_asked_;
    call_in_flight connect_asked_;
    call_in_flight notify_asked_;
    slot_handle owner_asked_;
    clock::time_point next_look_{};
    // What was told, so that a loss or a failure to connect is not told
    // again and again: the latest loss, until it notifies again.
    std::string loss_told_;
    reminders connect_failure_told_;
    reminders notify_failure_told_;
};
