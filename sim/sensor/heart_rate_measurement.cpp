// SPDX-License-Identifier: MIT
#include "sensor/heart_rate_measurement.hpp"

#include <cstddef>

namespace {

constexpr std::uint8_t rate_is_16_bits = 0x01;
constexpr std::uint8_t contact_detected = 0x02;
constexpr std::uint8_t contact_supported = 0x04;
constexpr std::uint8_t energy_present = 0x08;
constexpr std::uint8_t rr_present = 0x10;
constexpr double rr_units_per_second = 1024;

// The caller makes sure that `at + 1` is within the bytes. 0x2C then 0x01 gives 0x012C, 300.
unsigned little_endian_16(std::span<std::uint8_t const> bytes, std::size_t at)
{
    return static_cast<unsigned>(bytes[at]) | (static_cast<unsigned>(bytes[at + 1]) << 8U);
}

} // namespace

// `at` walks over the fields in their order, and each length is checked before its bytes are read.
// The bytes 10 3C 00 04 (hex) give a rate of 60 and, from 0x0400 = 1024 units, one RR interval of
// 1000 ms.
std::optional<heart_rate_measurement>
parse_heart_rate_measurement(std::span<std::uint8_t const> value)
{
    if (value.empty())
        return std::nullopt;
    std::uint8_t const flags = value[0];
    std::size_t at = 1;
    heart_rate_measurement measured;
    if ((flags & rate_is_16_bits) != 0) {
        if (value.size() < at + 2)
            return std::nullopt;
        measured.rate_bpm = little_endian_16(value, at);
        at += 2;
    } else {
        if (value.size() < at + 1)
            return std::nullopt;
        measured.rate_bpm = value[at];
        at += 1;
    }
    measured.contact_supported = (flags & contact_supported) != 0;
    measured.contact_detected = (flags & contact_detected) != 0;
    if ((flags & energy_present) != 0) {
        if (value.size() < at + 2)
            return std::nullopt;
        // The energy is not kept, but must be stepped over for the RR intervals to be read from
        // the right place.
        at += 2;
    }
    if ((flags & rr_present) != 0) {
        // `at` is at most the size here, so this cannot wrap. The flag set with no interval
        // following is refused too.
        std::size_t const rr_bytes = value.size() - at;
        if (rr_bytes == 0 || rr_bytes % 2 != 0)
            return std::nullopt;
        for (; at < value.size(); at += 2)
            measured.rr_ms.push_back(little_endian_16(value, at) * 1000 / rr_units_per_second);
    } else if (at != value.size()) {
        // Bytes left over that no flag announces make the whole value invalid.
        return std::nullopt;
    }
    return measured;
}
