// SPDX-License-Identifier: MIT
#include "service/event_sources.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using clock_type = event_sources::clock;

// A pipe as a source, and how many bytes were taken from it.
class service_event_sources : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(ends_.data(), O_NONBLOCK | O_CLOEXEC), 0);
        sources_.add({[this] { return ends_[0]; }, event_sources::always(POLLIN),
                      [this] {
                          char byte = 0;
                          while (read(ends_[0], &byte, 1) == 1)
                              ++taken_;
                      }});
    }
    void TearDown() override
    {
        close(ends_[0]);
        close(ends_[1]);
    }

    void send_byte() const { ASSERT_EQ(write(ends_[1], "x", 1), 1); }

    std::array<int, 2> ends_{};
    event_sources sources_;
    int taken_ = 0;
};

} // namespace

// The timer set for a later deadline is set again for a sooner one, and a
// timer that went off wakes the loop no more.
TEST_F(service_event_sources, WakesAtEachDeadlineAndOnlyThen)
{
    auto const later = clock_type::now() + 3s;
    send_byte();
    ASSERT_TRUE(sources_.wait(later));
    EXPECT_EQ(taken_, 1);
    auto const sooner = clock_type::now() + 20ms;
    ASSERT_TRUE(sources_.wait(sooner));
    EXPECT_GE(clock_type::now(), sooner);
    EXPECT_LT(clock_type::now(), later) << "woken by the later deadline, not the sooner one";
    EXPECT_EQ(taken_, 1);
    // Once for a later deadline, once for none.
    for (auto const deadline :
         {std::optional(clock_type::now() + 3s), std::optional<clock_type::time_point>()}) {
        int const before = taken_;
        std::thread sender([this] {
            std::this_thread::sleep_for(30ms);
            send_byte();
        });
        ASSERT_TRUE(sources_.wait(deadline));
        sender.join();
        EXPECT_EQ(taken_, before + 1) << "woken by a timer that had gone off";
    }
}

// A deadline that moves later takes the timer with it: a timer left at the
// earlier one would wake the loop for nothing.
TEST_F(service_event_sources, MovesTheTimerToALaterDeadline)
{
    send_byte();
    ASSERT_TRUE(sources_.wait(clock_type::now() + 50ms));
    ASSERT_EQ(taken_, 1);
    std::thread sender([this] {
        std::this_thread::sleep_for(200ms);
        send_byte();
    });
    ASSERT_TRUE(sources_.wait(clock_type::now() + 3s));
    sender.join();
    EXPECT_EQ(taken_, 2) << "woken by the earlier deadline, which no longer held";
}
