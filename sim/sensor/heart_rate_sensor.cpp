// SPDX-License-Identifier: MIT
#include "sensor/heart_rate_sensor.hpp"

#include "sensor/gatt_sensor.hpp"
#include "sensor/link/bluez_view.hpp"
#include "sensor/strap.hpp"

#include <memory>
#include <utility>

result<std::vector<std::string>> list_heart_rate_sensors(double seconds)
{
    return list_sensors(heart_rate_profile, seconds);
}

result<opened_source> open_heart_rate_sensor(std::optional<std::string> const& address,
                                             beat_recorder* recorder, notices& log,
                                             std::function<void(std::string const&)> tell_status)
{
    // `tell_status` is moved out of this call's own parameter, so the maker may run only once and
    // before this function returns. `open_gatt_sensor` does both, and does not run it at all when
    // the bus cannot be opened.
    return open_gatt_sensor(heart_rate_profile, address, [&](bus_handle bus) {
        return std::make_unique<strap>(std::move(bus), log, std::move(tell_status), recorder);
    });
}
