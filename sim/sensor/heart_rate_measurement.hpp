// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One value of the Bluetooth Heart Rate Measurement characteristic (0x2A37),
// as a strap notifies it.
struct heart_rate_measurement {
    // 0 while the strap has no rate, as in its first seconds on the chest
    // or off it.
    unsigned rate_bpm = 0;
    // Whether the strap can tell that it touches the skin, and does.
    bool contact_supported = false;
    bool contact_detected = false;
    // The RR intervals since the last value, in milliseconds.
    std::vector<double> rr_ms;
};

// Parses the value: flags bit 0 gives a 16-bit rate instead of an 8-bit one,
// bits 1 and 2 the sensor contact (bit 2: supported, bit 1: detected), bit 3
// an energy field of 16 bits, bit 4 RR intervals of 16 bits each in 1/1024 s;
// all little-endian. None for a value that is empty, cut short, or has RR
// bytes of odd length.
[[nodiscard]] std::optional<heart_rate_measurement>
parse_heart_rate_measurement(std::span<std::uint8_t const> value);
