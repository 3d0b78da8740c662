// SPDX-License-Identifier: MIT
// A Heart Rate Measurement value as a strap, or anyone on the bus, sends it.
#include "sensor/heart_rate_measurement.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const measured = parse_heart_rate_measurement(std::span(data, size));
    if (measured && (measured->rate_bpm > 0xFFFF || measured->rr_ms.size() > size / 2))
        std::abort();
    return 0;
}
