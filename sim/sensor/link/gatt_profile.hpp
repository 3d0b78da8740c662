// SPDX-License-Identifier: MIT
#pragma once

// A kind of Bluetooth LE sensor as BlueZ shows it: the GATT service that it
// advertises and offers, and the characteristic of that service whose
// values it notifies.
struct gatt_profile {
    char const* service_uuid = nullptr;
    char const* characteristic_uuid = nullptr;
    // What a notice calls one: "heart-rate strap"; what one offers: "a heart
    // rate"; and what a recording names while none is chosen yet.
    char const* kind = nullptr;
    char const* offering = nullptr;
    char const* unnamed = nullptr;
    // The options that serve one and list them, as the hints name them.
    char const* serve_option = nullptr;
    char const* list_option = nullptr;
};

// Heart Rate (0x180D) and its Heart Rate Measurement (0x2A37).
inline constexpr gatt_profile heart_rate_profile{
    .service_uuid = "0000180d-0000-1000-8000-00805f9b34fb",
    .characteristic_uuid = "00002a37-0000-1000-8000-00805f9b34fb",
    .kind = "heart-rate strap",
    .offering = "a heart rate",
    .unnamed = "a Bluetooth strap",
    .serve_option = "--sensor",
    .list_option = "--list-sensors",
};
