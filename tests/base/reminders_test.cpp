// SPDX-License-Identifier: MIT
// When a state that goes on is told again.
#include "base/notices.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::minutes;

// A day of calls a minute apart: told as it begins, after 10 minutes, then
// after 20, 40, 80 and every 120.
TEST(reminders, AreToldAtWideningIntervalsUpToTwoHours)
{
    reminders told;
    auto const start = reminders::clock::time_point{} + std::chrono::hours(1);
    std::vector<long> at_minutes;
    for (long minute = 0; minute <= 24L * 60; ++minute)
        if (told.due(start + minutes(minute)))
            at_minutes.push_back(minute);
    std::vector<long> const expected = {0,   10,  30,  70,  150,  270,  390, 510,
                                        630, 750, 870, 990, 1110, 1230, 1350};
    EXPECT_EQ(at_minutes, expected);
    EXPECT_EQ(told.lasted(start + minutes(30)), "30 minutes");
    EXPECT_EQ(told.lasted(start + minutes(150)), "2 hours");
    EXPECT_EQ(told.lasted(start + std::chrono::seconds(7)), "7 s");
}

TEST(reminders, BeginAgainOnceEnded)
{
    reminders told;
    auto const start = reminders::clock::time_point{} + std::chrono::hours(1);
    ASSERT_TRUE(told.due(start));
    EXPECT_FALSE(told.due(start + minutes(5)));
    told.end();
    EXPECT_FALSE(told.next().has_value());
    EXPECT_TRUE(told.due(start + minutes(6)));
    EXPECT_EQ(told.next(), start + minutes(16));
}

} // namespace
