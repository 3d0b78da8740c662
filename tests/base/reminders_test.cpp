// SPDX-License-Identifier: MIT
// When a state that goes on is told again, and changes that come faster
// than they are told.
#include "base/notices.hpp"

#include <array>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// Changes held back are told in the order of their latest coming, the
// latest last, however often each came.
TEST(change_notices, TellTheHeldBackLatestLast)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK), 0);
    int const errors = dup(STDERR_FILENO);
    ASSERT_GE(errors, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    {
        change_notices changes;
        changes.tell("a: replaced");
        changes.tell("b: deleted");
        changes.tell("a: replaced");
        changes.tell("a: replaced");
        changes.tell("c: moved", "; waiting for it");
    }
    std::ignore = dup2(errors, STDERR_FILENO);
    close(errors);
    std::array<char, 4096> read_back{};
    ssize_t const got = read(ends[0], read_back.data(), read_back.size());
    close(ends[0]);
    close(ends[1]);
    ASSERT_GT(got, 0);
    std::string const told(read_back.data(), static_cast<std::size_t>(got));
    auto const first = told.find("a: replaced\n");
    auto const held_b = told.find("b: deleted\n");
    auto const held_a = told.find("a: replaced 2 times in the last second\n");
    auto const held_c = told.find("c: moved; waiting for it\n");
    ASSERT_NE(held_a, std::string::npos) << told;
    EXPECT_LT(first, held_b) << told;
    EXPECT_LT(held_b, held_a) << told;
    EXPECT_LT(held_a, held_c) << told;
}

} // namespace
