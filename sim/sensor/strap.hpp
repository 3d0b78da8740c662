// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/heart.hpp"
#include "heart/rr_interval.hpp"
#include "heart/rr_window.hpp"
#include "sensor/bluez_objects.hpp"
#include "sensor/bus.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A Bluetooth heart-rate strap as BlueZ tells of it. The reading is the
// rate that the strap last measured; there is none while it is off the
// chest, silent for a while or in any state but measuring. Whatever goes,
// the strap, BlueZ or the bus itself, is looked for again until it is back.
class strap : public heart, public live_source {
public:
    enum class state {
        // The strap, BlueZ or the bus is not there; looked for again at the
        // next look.
        away,
        // BlueZ is asked what it knows of the strap.
        looking,
        // BlueZ is asked to connect the strap.
        connecting,
        // Connected, its measurements not to be had yet; looked at again
        // when BlueZ adds to its objects, or at the next look.
        waiting_for_services,
        // No strap is known to serve yet: BlueZ looks for heart-rate
        // devices, and the one named, or else the strongest seen, is taken.
        discovering,
        // Its measurements are asked for.
        subscribing,
        measuring,
    };

    // Where the strap's state goes as it changes, in words: "measuring".
    using status_teller = std::function<void(std::string const&)>;

    strap(bus_handle bus, notices& log, status_teller tell_status);
    strap(strap const&) = delete;
    strap& operator=(strap const&) = delete;
    ~strap() override = default;

    // Listens to what BlueZ and the bus tell, before anything is asked of
    // BlueZ, so that no change is missed between its answer and the rules.
    [[nodiscard]] result<> listen();
    [[nodiscard]] sd_bus* bus() const { return bus_.get(); }
    // Serves the strap with this address, or the one it finds when none is
    // given, going on from what BlueZ, whose unique name on the bus is
    // `owner`, had of it. Each RR interval goes to `recorder`, if there is
    // one, which must outlive the strap.
    void serve(std::string owner, std::string const& address, beat_recorder* recorder,
               bluez_objects const& objects);

    void advance_to(double elapsed_s) override;
    [[nodiscard]] reading reading_at(double elapsed_s) override;
    [[nodiscard]] int descriptor() const override;
    [[nodiscard]] short events() const override;
    void take_input(double elapsed_s) override;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;

private:
    // The one place where the state changes: cancels what the state left
    // started, tells the change and starts what the new state asks.
    // `loss` is why the strap is away, told once until it measures again.
    void enter(state next, std::string const& loss = {});
    [[nodiscard]] slot_handle call(char const* path, char const* interface, char const* member,
                                   sd_bus_message_handler_t answered, std::uint64_t timeout_us = 0);
    void look();
    void connect_bus();
    void take_messages();
    void take_objects(bluez_objects const& objects);
    void discover(bluez_objects const& objects);
    void start_discovery();
    void stop_discovery();
    void take_candidate(bluez_device const& device);
    void take_candidate_properties(sd_bus_message* message, char const* path);
    void choose(bluez_device device);
    void name_after(std::string const& address);
    void take_battery(std::optional<int> percentage);
    void take_adapter_properties(sd_bus_message* message);
    void take_battery_properties(sd_bus_message* message);
    void tell_status() const;
    void tell_measuring();
    void take_value(std::span<std::uint8_t const> value);
    void take_device_properties(sd_bus_message* message);
    void take_measurement_properties(sd_bus_message* message);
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
    // sd-bus's handler for one of the above.
    template <void (strap::*take)(sd_bus_message*)>
    static int handler(sd_bus_message* message, void* self, sd_bus_error* /*unused*/)
    {
        (static_cast<strap*>(self)->*take)(message);
        return 0;
    }

    bus_handle bus_;
    notices& log_;
    status_teller tell_status_;
    // The unique name of BlueZ on the bus, the only sender believed; empty
    // while BlueZ is not there.
    std::string owner_;
    std::string address_;
    // "sensor ADDRESS", as notices name it.
    std::string name_;
    beat_recorder* recorder_ = nullptr;
    // The strap, or whatever says it is one, sets the pace of its changes.
    change_notices changes_;
    std::optional<rr_interval::skipped> implausible_rates_;
    std::optional<rr_interval::skipped> implausible_intervals_;
    std::string device_path_;
    std::string measurement_path_;
    std::vector<bluez_adapter> adapters_;
    // The heart-rate devices seen while discovering, and when the strongest
    // of them is taken.
    std::vector<bluez_device> candidates_;
    clock::time_point choose_by_{};
    // The adapters that discover for hb_sim; BlueZ stops them as hb_sim's
    // connection to the bus ends.
    std::vector<std::string> discovering_on_;
    // The device, of one adapter, that last failed to connect.
    std::string failed_path_;
    std::optional<int> battery_;

    state state_ = state::away;
    // The call that the state started, and the bus's owner asked anew.
    slot_handle pending_;
    slot_handle owner_asked_;
    clock::time_point next_look_{};
    // What was told, so that a loss or a failure to connect is not told
    // again and again.
    bool loss_told_ = false;
    std::optional<clock::time_point> connect_failure_told_;
    std::optional<clock::time_point> notify_failure_told_;

    double now_s_ = 0;
    std::optional<double> latest_bpm_;
    std::optional<double> latest_rr_ms_;
    rr_window variability_;
    // When the latest measurement came, once one has.
    std::optional<double> latest_at_s_;
    bool off_chest_ = false;
};
