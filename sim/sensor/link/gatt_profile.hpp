// SPDX-License-Identifier: MIT
#pragma once

// A kind of Bluetooth LE sensor as BlueZ shows it: the GATT service that it
// advertises and offers, and the characteristic of that service whose
// values it notifies.
struct gatt_profile {
    char const* service_uuid;
    char const* characteristic_uuid;
    // What a notice calls one: "heart-rate strap".
    char const* kind;
};

// Heart Rate (0x180D) and its Heart Rate Measurement (0x2A37).
inline constexpr gatt_profile heart_rate_profile{"0000180d-0000-1000-8000-00805f9b34fb",
                                                 "00002a37-0000-1000-8000-00805f9b34fb",
                                                 "heart-rate strap"};
