// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat_entry.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/rr_interval.hpp"
#include "sensor/gatt_sensor.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// A Bluetooth heart-rate strap, as its measurements tell of the heart. The
// reading is the rate that the strap last measured; there is none while it
// is off the chest, silent for a while or not linked.
class strap : public gatt_sensor {
public:
    // Each RR interval goes to `recorder`, if there is one, which must
    // outlive the strap.
    strap(bus_handle bus, notices& log, status_teller tell_status, beat_recorder* recorder);

    // The strap last measured is served before any other but the owner's;
    // see bluez_link.
    void serve(std::string owner, std::string const& address,
               bluez_objects const& objects) override;

    void advance_to(double elapsed_s) override;
    [[nodiscard]] reading reading_at(double elapsed_s) override;
    void listen(beat_listener& listener) override { entry_.listen(listener); }
    [[nodiscard]] std::optional<double> next_change_s() const override;
    void finish(double elapsed_s) override { entry_.finish(elapsed_s); }
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;

private:
    void on_link_changed() override;
    void on_served(std::string const& address) override;
    void on_value(std::span<std::uint8_t const> value) override;
    void on_battery(int percentage) override;
    void tell_status();
    void remember();

    beat_entry entry_;
    std::optional<rr_interval::skipped> implausible_rates_;
    std::optional<rr_interval::skipped> implausible_intervals_;
    std::optional<int> battery_;
    // When a fall of the battery through each of its lows was last told.
    std::array<std::optional<clock::time_point>, 3> low_told_{};
    // The address kept as the strap last measured, and the one that the
    // recording names.
    std::string remembered_;
    std::string recorded_as_;

    std::optional<double> latest_bpm_;
    std::optional<double> latest_rr_ms_;
    // When the latest measurement came, once one has.
    std::optional<double> latest_at_s_;
    bool off_chest_ = false;
    // Since when it has measured with skin contact, without a break.
    std::optional<clock::time_point> worn_since_;
    // When it is silent unless another measurement comes, and whether it is.
    std::optional<clock::time_point> silent_from_;
    bool silent_ = false;
};
