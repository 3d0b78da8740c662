// SPDX-License-Identifier: MIT
// The variability of the last minute of beats, RMSSD, worked out by hand.
#include "heart/rr_window.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// Intervals that alternate 800 and 810 ms differ by 10 ms each time.
TEST(heart_rr_window, IsTheRootMeanSquareOfSuccessiveDifferences)
{
    rr_window window;
    for (int i = 0; i < 19; ++i)
        window.add(i % 2 == 0 ? 800 : 810);
    EXPECT_FALSE(window.rmssd_ms()) << "19 intervals are too few";
    window.add(810);
    ASSERT_TRUE(window.rmssd_ms());
    EXPECT_DOUBLE_EQ(*window.rmssd_ms(), 10);
    // Differences of 10 and 30 ms: the root of (10^2 + 30^2) / 2.
    rr_window uneven;
    for (int i = 0; i < 21; ++i)
        uneven.add(i % 2 == 0 ? 800 : (i % 4 == 1 ? 810 : 830));
    EXPECT_NEAR(*uneven.rmssd_ms(), 22.3607, 1e-4);
}

// No difference is taken across a break: 20 intervals alternating 800 and
// 810 ms, a gap, then 700, 720, 700: of the 22 differences, the one from
// 810 to 700 is no difference of neighbours. By hand: 19 of 10 ms and 2 of
// 20 ms, the root of (19 * 100 + 2 * 400) / 21.
TEST(heart_rr_window, TakesNoDifferenceAcrossABreak)
{
    rr_window window;
    for (int i = 0; i < 20; ++i)
        window.add(i % 2 == 0 ? 800 : 810);
    window.break_run();
    for (double const ms : {700, 720, 700})
        window.add(ms);
    ASSERT_TRUE(window.rmssd_ms());
    EXPECT_NEAR(*window.rmssd_ms(), std::sqrt((19 * 100.0 + 2 * 400.0) / 21), 1e-9);
    // Joined as if neighbours, the 110 ms step would count.
    rr_window joined;
    for (int i = 0; i < 20; ++i)
        joined.add(i % 2 == 0 ? 800 : 810);
    for (double const ms : {700, 720, 700})
        joined.add(ms);
    EXPECT_GT(*joined.rmssd_ms(), *window.rmssd_ms() + 10);
    // Once the break has left the minute, the window is whole again.
    for (int i = 0; i < 100; ++i)
        window.add(1000);
    EXPECT_DOUBLE_EQ(*window.rmssd_ms(), 0);
}

// Only the intervals that end within the minute before the latest beat
// count: wild ones before that are gone, however recent they came.
TEST(heart_rr_window, CountsTheMinuteByTheIntervalsOwnDurations)
{
    rr_window window;
    for (int i = 0; i < 100; ++i)
        window.add(i % 2 == 0 ? 600 : 1200);
    for (int i = 0; i < 60; ++i)
        window.add(1000);
    ASSERT_TRUE(window.rmssd_ms());
    EXPECT_DOUBLE_EQ(*window.rmssd_ms(), 0) << "an interval of the minute before still counts";
    // 59 s of steady beats keep the last wild interval, 1200 ms, in the
    // minute: one difference of 200 ms among 59.
    rr_window edge;
    for (int i = 0; i < 100; ++i)
        edge.add(i % 2 == 0 ? 600 : 1200);
    for (int i = 0; i < 59; ++i)
        edge.add(1000);
    ASSERT_TRUE(edge.rmssd_ms());
    EXPECT_NEAR(*edge.rmssd_ms(), std::sqrt(200.0 * 200 / 59), 1e-9);
}

} // namespace
