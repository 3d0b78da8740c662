// SPDX-License-Identifier: MIT
#include "reply_queue.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Exercises a queue of fixed-size records in front of a real pipe, with the test playing both the
// service and its client. Records go in through add(), the test reads or bites into the pipe, and
// maintain() then lets the queue catch up with what changed there. Texts are padded with NULs to a
// full record, so a read can recover them, and must be no longer than a record.
reply_record record_of(std::string const& text)
{
    reply_record record{};
    std::copy(text.begin(), text.end(), record.begin());
    return record;
}

// A pipe of the default size, both ends held as the service holds them.
class simulator_reply_queue : public ::testing::Test {
protected:
    // Without O_NONBLOCK, reading an empty pipe would hang the test while it holds the writing
    // end; with it, take() returns "".
    void SetUp() override { ASSERT_EQ(pipe2(ends_.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    void TearDown() override
    {
        close(ends_[0]);
        close(ends_[1]);
    }

    [[nodiscard]] int reader() const { return ends_[0]; }
    [[nodiscard]] int writer() const { return ends_[1]; }

    // What a client's single read of a record takes, up to its first NUL.
    [[nodiscard]] std::string take() const
    {
        reply_record record{};
        ssize_t const got = read(reader(), record.data(), record.size());
        return got > 0 ? std::string(record.data(), strnlen(record.data(), record.size())) : "";
    }

    [[nodiscard]] int unread() const
    {
        int bytes = 0;
        // FIONREAD counts the waiting bytes without consuming them, so a check does not disturb
        // the records.
        return ioctl(reader(), FIONREAD, &bytes) == 0 ? bytes : -1;
    }

private:
    std::array<int, 2> ends_{};
};

TEST_F(simulator_reply_queue, QueuesWhatDoesNotFitAndLosesNothing)
{
    reply_queue replies(reader(), writer(), 60s);
    // At 80 bytes a record this is 240000 bytes, well above the usual 65536 of a Linux pipe.
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i)
        replies.add(record_of(std::to_string(i)));
    ASSERT_TRUE(replies.waits_for_room()) << "the default pipe should be too small";
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(take(), std::to_string(i));
        // Each read frees room for one record, which the queue can fill only when it is called.
        replies.maintain();
    }
    EXPECT_TRUE(replies.empty());
}

TEST_F(simulator_reply_queue, GrowsThePipeForManyReplies)
{
    reply_queue replies(reader(), writer(), 60s);
    EXPECT_GE(replies.enlarge(), 5000U);
}

TEST_F(simulator_reply_queue, WithdrawsRepliesOlderThanTheBoundOldestFirst)
{
    reply_queue replies(reader(), writer(), 30ms);
    for (char const* text : {"old 1", "old 2", "old 3"})
        replies.add(record_of(text));
    // Outlasts the 30 ms bound for the first three records; the fourth is added afterwards and is
    // still young at maintain().
    std::this_thread::sleep_for(50ms);
    replies.add(record_of("fresh"));
    replies.maintain();
    EXPECT_EQ(replies.take_mishaps().withdrawn, 3U);
    // One whole record is left, so the old ones are gone from the pipe itself.
    EXPECT_EQ(unread(), 80);
    EXPECT_EQ(take(), "fresh");
    replies.maintain();
    EXPECT_TRUE(replies.empty());
}

TEST_F(simulator_reply_queue, RemovesTheRestOfATornRecordAndReplacesIt)
{
    reply_queue replies(reader(), writer(), 60s);
    replies.add(record_of("61 bpm"));
    replies.add(record_of("62 bpm"));
    char bite = 0;
    // One byte gone leaves 79 + 80 = 159, so the next 80-byte read would straddle two records.
    ASSERT_EQ(read(reader(), &bite, 1), 1);
    replies.maintain();
    EXPECT_EQ(replies.take_mishaps().torn, 1U);
    EXPECT_EQ(unread(), 160) << "two whole records";
    // The torn "61 bpm" is not restored: its replacement carries the newer text, hence the same
    // answer twice.
    EXPECT_EQ(take(), "62 bpm");
    EXPECT_EQ(take(), "62 bpm");
}

} // namespace
