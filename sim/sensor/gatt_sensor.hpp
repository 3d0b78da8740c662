// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/heart.hpp"
#include "heart/opened_source.hpp"
#include "sensor/link/bluez_link.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// A Bluetooth LE sensor served as a heart, its link's side: the bus that the
// service's loop waits on, the link's deadlines, and its state in words for
// the service manager. A face derives from it: it says what the sensor's
// values mean (link_events) and what the heart tells.
class gatt_sensor : public heart, public live_source, protected link_events {
public:
    // Where the sensor's state goes as it changes, in words: "measuring".
    using status_teller = std::function<void(std::string const&)>;

    gatt_sensor(gatt_sensor const&) = delete;
    gatt_sensor& operator=(gatt_sensor const&) = delete;
    ~gatt_sensor() override = default;

    [[nodiscard]] bluez_link& link() { return link_; }
    // Serves the sensor with this address, or else the one the link finds,
    // going on from what BlueZ, by its unique name `owner`, had of it.
    virtual void serve(std::string owner, std::string const& address, bluez_objects const& objects);

    [[nodiscard]] int descriptor() const override { return link_.descriptor(); }
    [[nodiscard]] short events() const override { return link_.events(); }
    void read_input(double elapsed_s) override;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;

protected:
    gatt_sensor(bus_handle bus, gatt_profile const& profile, notices& log,
                status_teller tell_status);

    // Tells the service manager the link's state as it changes; while the
    // sensor notifies, the face's word for what it measures.
    void tell_status(char const* measuring);

    notices& log_;
    // The sensor, or whatever says it is one, sets the pace of its changes.
    change_notices changes_;
    bluez_link link_;
    // The time of the latest input, in seconds after serving began.
    double now_s_ = 0;

private:
    gatt_profile const& profile_;
    status_teller tell_status_;
    // What the service manager was last told.
    std::string status_told_;
};

// Opens a sensor of the profile, made by `make` on a new connection to the
// system bus: the one with this address, or the one connected when none is
// given, or else the one that its link finds. Says why not when there is no
// Bluetooth service or adapter, no such device, or several connected to
// choose from; the caller names the option.
using gatt_sensor_maker = std::function<std::unique_ptr<gatt_sensor>(bus_handle bus)>;
[[nodiscard]] result<opened_source> open_gatt_sensor(gatt_profile const& profile,
                                                     std::optional<std::string> const& address,
                                                     gatt_sensor_maker const& make);
