// SPDX-License-Identifier: MIT
#include "service/reply_queue.hpp"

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

reply_record record_of(std::string const& text)
{
    reply_record record{};
    std::copy(text.begin(), text.end(), record.begin());
    return record;
}

// A pipe of the default size, both ends held as the service holds them.
class service_reply_queue : public ::testing::Test {
protected:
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

    // A queue whose replies are these texts in turn, then their count; a
    // renewed reply is made anew.
    [[nodiscard]] reply_queue queue(std::chrono::milliseconds max_age,
                                    std::vector<std::string> texts = {})
    {
        return {reader(), writer(), max_age, [this, texts = std::move(texts)](auto const&) {
                    ++made_;
                    return record_of(made_ <= texts.size() ? texts[made_ - 1]
                                                           : std::to_string(made_ - 1));
                }};
    }
    [[nodiscard]] std::size_t made() const { return made_; }

    [[nodiscard]] int unread() const
    {
        int bytes = 0;
        return ioctl(reader(), FIONREAD, &bytes) == 0 ? bytes : -1;
    }

private:
    std::array<int, 2> ends_{};
    std::size_t made_ = 0;
};

TEST_F(service_reply_queue, OwesWhatDoesNotFitAndLosesNothing)
{
    auto replies = queue(60s);
    constexpr int count = 3000;
    for (int i = 0; i < count; ++i)
        replies.add();
    ASSERT_TRUE(replies.waits_for_room()) << "the default pipe should be too small";
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(take(), std::to_string(i));
        replies.maintain();
    }
    EXPECT_TRUE(replies.empty());
}

// An owed reply is made as it goes in, so it is as fresh as the others;
// what is owed is a count, bounded by a few pipe-fulls.
TEST_F(service_reply_queue, MakesAnOwedReplyOnlyAsItGoesIn)
{
    auto replies = queue(60s);
    std::size_t added = 0;
    while (!replies.full()) {
        replies.add();
        ++added;
    }
    auto const fitted = static_cast<std::size_t>(unread()) / 80;
    EXPECT_EQ(added - fitted, 4 * fitted) << "owed other than four pipe-fulls";
    EXPECT_LE(made(), fitted + 1) << "replies were made before there was room";
    ASSERT_EQ(take(), "0");
    replies.maintain();
    EXPECT_LE(made(), fitted + 2);
}

TEST_F(service_reply_queue, GrowsThePipeForManyReplies)
{
    auto replies = queue(60s);
    EXPECT_GE(replies.enlarge(), 5000U);
}

// A reply that waited the age bound is made anew behind the fresh ones, for a
// reader that is slow rather than gone.
TEST_F(service_reply_queue, RenewsRepliesOlderThanTheBound)
{
    auto replies = queue(30ms, {"old 1", "old 2", "old 3", "fresh", "new 1", "new 2", "new 3"});
    for (int i = 0; i < 3; ++i)
        replies.add();
    std::this_thread::sleep_for(50ms);
    replies.add();
    replies.maintain();
    EXPECT_EQ(replies.drain_mishaps().renewed, 3U);
    EXPECT_FALSE(replies.had_mishaps()) << "renewals are not told";
    EXPECT_EQ(unread(), 4 * 80);
    for (char const* expected : {"fresh", "new 1", "new 2", "new 3"})
        EXPECT_EQ(take(), expected);
    replies.maintain();
    EXPECT_TRUE(replies.empty());
}

// A reply that waited for room longer than a reply in the pipe may be old
// is made again as it goes in.
TEST_F(service_reply_queue, MakesAgainAReplyThatWaitedPastTheBound)
{
    auto replies = queue(50ms, {"made before the wait", "made as it went in"});
    // Records the queue did not write fill the pipe.
    auto const other = record_of("other");
    while (write(writer(), other.data(), other.size()) == 80) {
    }
    replies.add();
    ASSERT_TRUE(replies.waits_for_room());
    std::this_thread::sleep_for(80ms);
    // A page of the pipe taken: room for a record.
    for (long i = 0; i < sysconf(_SC_PAGESIZE) / 80; ++i)
        ASSERT_EQ(take(), "other");
    replies.maintain();
    ASSERT_FALSE(replies.waits_for_room());
    std::string last;
    for (std::string taken = take(); !taken.empty(); taken = take())
        last = taken;
    EXPECT_EQ(last, "made as it went in");
}

// Renewed for five age bounds without a client, a reply is surplus.
TEST_F(service_reply_queue, WithdrawsARenewedReplyNoClientTakes)
{
    auto replies = queue(10ms);
    replies.add();
    replies.add();
    std::size_t renewed = 0;
    std::size_t withdrawn = 0;
    for (int i = 0; i < 20 && withdrawn < 2; ++i) {
        std::this_thread::sleep_for(15ms);
        replies.maintain();
        auto const mishaps = replies.drain_mishaps();
        renewed += mishaps.renewed;
        withdrawn += mishaps.withdrawn;
    }
    EXPECT_EQ(withdrawn, 2U);
    // How many renewals come first depends on how late each look comes.
    EXPECT_LE(renewed, 2 * 5U);
    EXPECT_EQ(unread(), 0);
    EXPECT_TRUE(replies.empty());
}

TEST_F(service_reply_queue, RemovesTheRestOfATornRecordAndReplacesIt)
{
    auto replies = queue(60s, {"61 bpm", "62 bpm", "63 bpm"});
    replies.add();
    replies.add();
    char bite = 0;
    ASSERT_EQ(read(reader(), &bite, 1), 1);
    replies.maintain();
    EXPECT_EQ(replies.drain_mishaps().torn, 1U);
    EXPECT_EQ(unread(), 160) << "two whole records";
    EXPECT_EQ(take(), "62 bpm");
    EXPECT_EQ(take(), "63 bpm");
}

// Between looks, the records that clients took are forgotten once the pipe
// could hold no more of them: the queue's memory stays bounded, and its
// deadline is that of a record still in the pipe.
TEST_F(service_reply_queue, ForgetsTakenRecordsOnceThePipeCouldHoldNoMore)
{
    auto replies = queue(10ms);
    auto const first_made = reply_queue::clock::now();
    replies.add();
    replies.maintain();
    ASSERT_EQ(take(), "0");
    std::this_thread::sleep_for(20ms);
    std::size_t const records = replies.enlarge();
    for (std::size_t i = 0; i < 2 * records; ++i) {
        replies.add();
        ASSERT_NE(take(), "") << "record " << i;
    }
    auto const deadline = replies.next_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_GT(*deadline, first_made + 20ms) << "the first record, long taken, is still counted";
}

// A record that a client took is not taken for expired: the pipe is looked
// at first, and the fresh record behind it stays as it was made.
TEST_F(service_reply_queue, LooksBeforeTakingTheOldestForExpired)
{
    auto replies = queue(10ms);
    replies.add();
    replies.maintain();
    ASSERT_EQ(take(), "0");
    std::this_thread::sleep_for(20ms);
    replies.add();
    replies.maintain();
    EXPECT_EQ(made(), 2U) << "a fresh record was made again";
    EXPECT_EQ(take(), "1");
}

} // namespace
