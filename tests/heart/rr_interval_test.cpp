// SPDX-License-Identifier: MIT
#include "base/messages.hpp"
#include "base/notices.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/recording.hpp"
#include "heart/rr_interval.hpp"
#include "named_case.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A value as a source reads it: what the rule makes of it.
struct value_case : named_case {
    double value;
    bool in_seconds;
    double ms;
    bool plausible;
};

// Below 10 a number is read as seconds: 9.99 becomes 9990 ms and 10 stays 10 ms, so both sides of
// the border end up implausible and no plausible interval is open to doubt.
std::vector<value_case> const value_cases = {
    {{"Milliseconds"}, 812, false, 812, true},
    {{"Seconds"}, 0.8, true, 800, true},
    {{"SecondsWithThreeDecimals"}, 0.790, true, 790, true},
    {{"FastestHeart"}, 273, false, 273, true},
    {{"FasterThanAnyHeart"}, 272.9, false, 272.9, false},
    {{"SlowestHeart"}, 2000, false, 2000, true},
    {{"SlowerThanAnyHeart"}, 2000.5, false, 2000.5, false},
    {{"Zero"}, 0, true, 0, false},
    {{"LargestOfAStrap"}, 63999, false, 63999, false},
    {{"JustBelowTen"}, 9.99, true, 9990, false},
    {{"TenIsMilliseconds"}, 10, false, 10, false},
};

class heart_rr_interval : public ::testing::TestWithParam<value_case> {};

TEST_P(heart_rr_interval, TellsSecondsFromMillisecondsAndKeepsWhatAHeartGives)
{
    auto const& sample = GetParam();
    bool const in_seconds = rr_interval::reads_as_seconds(sample.value);
    EXPECT_EQ(in_seconds, sample.in_seconds);
    double const ms = rr_interval::in_ms(sample.value, in_seconds);
    EXPECT_DOUBLE_EQ(ms, sample.ms);
    EXPECT_EQ(rr_interval::plausible_ms(ms), sample.plausible);
}

INSTANTIATE_TEST_SUITE_P(, heart_rr_interval, ::testing::ValuesIn(value_cases),
                         case_name<value_case>);

// The limits mirror those of the interval: 60000 / 2000 is 30, and 60000 / 273 is 219.8, so 220 is
// the last whole rate let in.
TEST(heart_rr_rate, IsPlausibleFromThirtyToTwoHundredTwenty)
{
    for (auto const& [bpm, plausible] : std::vector<std::pair<double, bool>>{
             {29, false}, {30, true}, {72, true}, {220, true}, {221, false}, {255, false}})
        EXPECT_EQ(rr_interval::plausible_bpm(bpm), plausible) << bpm << " bpm";
}

// What the recorder writes is what a replay plays: whole, rounded
// milliseconds, and nothing that a replay would skip.
TEST(heart_rr_recorded, IsReplayedWhole)
{
    std::string const path = ::testing::TempDir() + "recorded_intervals.rr";
    // The recorder appends, so lines left by an earlier run would shift those indexed below.
    std::ignore = std::remove(path.c_str());
    {
        // The block ends the recorder before the file is read back.
        auto recorder = beat_recorder::open(path);
        ASSERT_TRUE(recorder) << recorder.why();
        ASSERT_TRUE(recorder->begin("a test"));
        // Plausibility is judged before rounding: 272.9 is refused though it is written as 273,
        // and 2000.5 is refused and written as 2001, while 812.5 becomes the beat 813.
        for (double const ms : {0.0, 812.5, 63999.0, 272.9, 273.0, 1234.49, 2000.0, 2000.5})
            recorder->record(ms);
    }
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("# RR intervals in ms from a test, started "))
        << lines.front();
    // What no heart gives is written as refused, for the time it took.
    EXPECT_EQ(std::vector(lines.begin() + 1, lines.begin() + 3),
              (std::vector<std::string>{"# refused 0", "813"}));
    // This line follows the first beat, not the refused 0 before it, and holds the time of the
    // run, so only its start can be compared.
    EXPECT_TRUE(lines[3].starts_with("# clock ")) << lines[3];
    EXPECT_EQ(std::vector(lines.begin() + 4, lines.end()),
              (std::vector<std::string>{"# refused 63999", "# refused 273", "273", "1234", "2000",
                                        "# refused 2001"}));

    auto replayed = recording::load(path);
    std::ignore = std::remove(path.c_str());
    ASSERT_TRUE(replayed) << replayed.why();
    // Refused lines do not count as skipped values.
    EXPECT_EQ(replayed->artefacts(), 0U);
    // The refused intervals pass as time without a beat.
    std::vector<double> beats, refused;
    // Eight of the lines carry a length; the ninth step goes past them and gives the 0 that ends
    // the refused list.
    for (int i = 0; i < 9; ++i) {
        auto const step = replayed->next_step();
        (step.what == train_step::kind::beat ? beats : refused).push_back(step.ms);
    }
    EXPECT_EQ(beats, (std::vector<double>{813, 273, 1234, 2000}));
    EXPECT_EQ(refused, (std::vector<double>{0, 63999, 273, 2001, 0}));
}

// Every value skipped is counted in a notice, also one skipped while the
// notices are held to one a second, and each notice counts only what was
// skipped since the one before.
TEST(heart_rr_skipped, CountsEverySkippedValueOnce)
{
    std::array<int, 2> told{};
    // Without O_NONBLOCK, reading the empty pipe where no notice is expected would wait for ever;
    // here the read fails and lines gives an empty string.
    ASSERT_EQ(pipe2(told.data(), O_CLOEXEC | O_NONBLOCK), 0);
    send_messages_to(told[1]);
    auto const lines = [&] {
        std::array<char, 4096> bytes{};
        ssize_t const got = read(told[0], bytes.data(), bytes.size());
        return got > 0 ? std::string(bytes.data(), static_cast<std::size_t>(got)) : std::string();
    };
    notices log;
    rr_interval::skipped skipped("rr.log", "interval", "intervals", "273 to 2000 ms");
    skipped.count(log);
    EXPECT_EQ(lines(), "hb_sim: rr.log: skipped 1 interval outside 273 to 2000 ms\n");
    for (int i = 0; i < 3; ++i)
        skipped.count(log);
    // Held back, this call must keep the count of three for the notice after the wait.
    skipped.tell(log);
    EXPECT_EQ(lines(), "") << "told within a second of the notice before";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    skipped.tell(log);
    EXPECT_EQ(lines(), "hb_sim: rr.log: skipped 3 intervals outside 273 to 2000 ms\n");
    // Waiting again makes the silence tell something: a notice could be written now, so none means
    // that the count went back to zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    skipped.tell(log);
    EXPECT_EQ(lines(), "") << "what was told is told again";
    // Messages go back to standard error before the pipe is closed, or later tests in this process
    // would write to a closed descriptor.
    send_messages_to(STDERR_FILENO);
    close(told[0]);
    close(told[1]);
}

} // namespace
