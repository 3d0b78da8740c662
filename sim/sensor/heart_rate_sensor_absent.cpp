// SPDX-License-Identifier: MIT
// The stand-in for a hb_sim built without Bluetooth sensors (HB_SENSOR off,
// as it is without libsystemd), which has no way to the system bus. The
// command line refuses --sensor and --list-sensors before either is reached.
#include "sensor/heart_rate_sensor.hpp"

result<std::vector<std::string>> list_heart_rate_sensors(double)
{
    return failure{"this hb_sim was built without Bluetooth support"};
}

result<opened_source> open_heart_rate_sensor(std::optional<std::string> const&, beat_recorder*,
                                             notices&, std::function<void(std::string const&)>)
{
    return failure{"this hb_sim was built without Bluetooth support"};
}
