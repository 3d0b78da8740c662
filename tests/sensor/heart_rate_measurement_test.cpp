// SPDX-License-Identifier: MIT
#include "named_case.hpp"
#include "sensor/heart_rate_measurement.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks parse_heart_rate_measurement in two ways: against a table of hand-made byte values with
// their expected fields, and against random bytes, for which only bounds are asserted. Each table
// row becomes one parameterized test, named through case_name. A row without a rate expects a
// refusal, and its remaining fields are then not compared.
struct measurement_case : named_case {
    std::vector<std::uint8_t> value;
    // The rate, 0 for none yet, or nothing for a value that is refused.
    std::optional<unsigned> rate_bpm;
    bool contact_supported;
    bool contact_detected;
    std::vector<double> rr_ms;
};

// The first byte holds flags that decide which fields follow, low byte first. In EverythingAtOnce,
// 0x1f announces a 16-bit rate (0x0048 = 72), both contact bits, two energy bytes that are passed
// over, and an RR interval of 0x0333 = 819, so 819 * 1000 / 1024 = 799.8046875 ms.
std::vector<measurement_case> const measurement_cases = {
    {{"EightBitRate"}, {0x00, 72}, 72, false, false, {}},
    {{"SixteenBitRate"}, {0x01, 0x2c, 0x01}, 300, false, false, {}},
    {{"ContactSupportedAndDetected"}, {0x06, 65}, 65, true, true, {}},
    {{"ContactSupportedNotDetected"}, {0x04, 65}, 65, true, false, {}},
    {{"EnergySkipped"}, {0x08, 70, 0x34, 0x12}, 70, false, false, {}},
    {{"RrIntervals"}, {0x10, 60, 0x00, 0x04, 0x00, 0x02}, 60, false, false, {1000, 500}},
    {{"EverythingAtOnce"},
     {0x1f, 0x48, 0x00, 0x10, 0x00, 0x33, 0x03},
     72,
     true,
     true,
     {799.8046875}},
    {{"Empty"}, {}, std::nullopt, false, false, {}},
    {{"RateMissing"}, {0x00}, std::nullopt, false, false, {}},
    {{"SixteenBitRateCutShort"}, {0x01, 0x48}, std::nullopt, false, false, {}},
    // A strap says it has no rate yet, or none off the chest, by a rate of 0.
    {{"RateZero"}, {0x00, 0x00}, 0, false, false, {}},
    {{"RateZeroOffTheChest"}, {0x04, 0x00}, 0, true, false, {}},
    {{"RateZeroWithRrIntervals"}, {0x16, 0x00, 0x00, 0x04}, 0, true, true, {1000}},
    {{"EnergyCutShort"}, {0x08, 70, 0x34}, std::nullopt, false, false, {}},
    {{"RrOfOddLength"}, {0x10, 60, 0x00, 0x04, 0x00}, std::nullopt, false, false, {}},
    {{"RrFlaggedButMissing"}, {0x10, 60}, std::nullopt, false, false, {}},
    {{"BytesLeftOver"}, {0x00, 60, 0x01}, std::nullopt, false, false, {}},
};

class sensor_heart_rate_measurement : public ::testing::TestWithParam<measurement_case> {};

TEST_P(sensor_heart_rate_measurement, IsReadAsTheStandardLaysItOut)
{
    auto const& sample = GetParam();
    auto const measured = parse_heart_rate_measurement(sample.value);
    // Tests whether a rate is present, not whether it is nonzero: a row expecting 0 goes on to the
    // comparisons below.
    if (!sample.rate_bpm) {
        EXPECT_FALSE(measured) << "a malformed value was taken";
        return;
    }
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->rate_bpm, sample.rate_bpm);
    EXPECT_EQ(measured->contact_supported, sample.contact_supported);
    EXPECT_EQ(measured->contact_detected, sample.contact_detected);
    // Exact comparison of doubles works here because n * 1000 / 1024 has a finite binary fraction
    // for 16-bit n.
    EXPECT_EQ(measured->rr_ms, sample.rr_ms);
}

INSTANTIATE_TEST_SUITE_P(, sensor_heart_rate_measurement, ::testing::ValuesIn(measurement_cases),
                         case_name<measurement_case>);

// Whatever bytes a strap or an impostor sends, the parser stays within them;
// the sanitized build checks every read.
TEST(sensor_heart_rate_measurement_bytes, NeverReadOutsideTheValue)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(20261218);
    // Drawn as int, as the standard distribution does not support 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    for (int round = 0; round < 200000; ++round) {
        std::vector<std::uint8_t> value(length(random));
        for (auto& each : value)
            each = static_cast<std::uint8_t>(byte(random));
        auto const measured = parse_heart_rate_measurement(value);
        if (measured) {
            ASSERT_LE(measured->rate_bpm, 0xFFFFU);
            // An RR interval takes two bytes, so more than half the length would mean invented
            // intervals.
            ASSERT_LE(measured->rr_ms.size(), value.size() / 2);
        }
    }
}

} // namespace
