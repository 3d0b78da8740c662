// SPDX-License-Identifier: MIT
#include "heart/beat_source.hpp"
#include "heart/heart_model.hpp"
#include "heart/recording.hpp"
#include "named_case.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The model is moved into the closure, which is mutable because drawing an interval advances it.
// Each source so has a train of its own, and two made with one seed give the same beats.
beat_source model_heart(std::uint64_t seed)
{
    return beat_source([model = heart_model(72, seed)]() mutable {
        return train_step{.ms = model.next_interval_ms()};
    });
}

TEST(heart_beat_source, AReadingDependsOnTheTimeAloneNotOnWhoAskedBefore)
{
    auto often = model_heart(5);
    auto seldom = model_heart(5);
    // One source is asked every tenth of a second for a minute, 600 times, the other at 5, 10, 15
    // s and so on, 12 times; both must agree where they meet.
    for (int tenth = 1; tenth <= 600; ++tenth) {
        double const at_s = tenth / 10.0;
        double const reading = often.reading_at(at_s).bpm.value();
        if (tenth % 50 == 0) {
            EXPECT_EQ(reading, seldom.reading_at(at_s).bpm) << "at " << at_s << " s";
        }
    }
}

TEST(heart_beat_source, ReadingsAFractionOfASecondApartAreMostlyTheSame)
{
    auto heart = model_heart(9);
    int same = 0;
    double difference = 0;
    constexpr int pairs = 1000;
    for (int i = 0; i < pairs; ++i) {
        double const at_s = 0.5 * i;
        double const first = heart.reading_at(at_s).bpm.value();
        double const second = heart.reading_at(at_s + 0.05).bpm.value();
        same += first == second;
        difference += std::abs(first - second);
    }
    // A reading changes only where a beat ends. With beats of about 800 ms, an end falls within
    // the 50 ms in about one pair of 16, some 60 of the 1000, well under the 200 allowed.
    EXPECT_GT(same, pairs * 8 / 10);
    EXPECT_LT(difference / pairs, 1) << "bpm on average";
}

TEST(heart_beat_source, TheFirstBeatEndsAsServingBegins)
{
    std::vector<double> const intervals = {1000, 500, 250};
    std::size_t next = 0;
    // The closure holds next and intervals by reference, so both are declared before the source
    // and outlive it. The remainder starts the list again after 250.
    beat_source heart([&] { return train_step{.ms = intervals[next++ % intervals.size()]}; });
    // Beats end at 0, 0.5, 0.75, 1.75, 2.25 s.
    struct {
        double at_s;
        double bpm;
    } const expected[] = {{0, 60},    {0.49, 60}, {0.5, 120}, {0.75, 240},
                          {1.7, 240}, {1.75, 60}, {2.25, 120}};
    // The times rise, as one source is asked them all. A beat is the reading from the instant it
    // ends: at 0.49 s still 60000 / 1000 = 60, at 0.5 s already 60000 / 500 = 120.
    for (auto const& sample : expected)
        EXPECT_EQ(heart.reading_at(sample.at_s).bpm, sample.bpm) << "at " << sample.at_s << " s";
}

struct recording_case : named_case {
    std::string text;
    // The first steps expected, and so also how many are taken: one value more than the file holds
    // shows that it starts again.
    std::vector<double> played;
    std::size_t artefacts;
    // Null where the file is to be taken, otherwise what follows the path at the start of the
    // message.
    char const* problem;
    std::optional<std::size_t> column = {};
};

// A value below ten is not converted by itself: 0.750 opens a file in seconds and plays as 750,
// but 0.790 after 800 is an artefact. Literals are broken after a hexadecimal escape, since \xBF
// followed directly by 812 would be read as one escape.
std::vector<recording_case> const recording_cases = {
    {{"WholeAndDecimal"}, "1000\n812.5\n", {1000, 812.5, 1000}, 0, nullptr},
    {{"CommentsBlanksAndCarriageReturns"},
     "# strap export\n\n 900 \r\n\t\n#x\n",
     {900, 900},
     0,
     nullptr},
    {{"Artefacts"}, "272\n273\n2000\n2001\n0.5\n", {273, 2000, 273}, 3, nullptr},
    {{"NoFinalNewline"}, "700", {700, 700}, 0, nullptr},
    {{"NotANumber"}, "1000\n# fine\n1000 ms\n", {}, 0, ":3: '1000 ms' is not an RR interval"},
    {{"Negative"}, "-800\n", {}, 0, ":1: '-800' is not an RR interval"},
    {{"Empty"}, "# nothing\n", {}, 0, ": holds no RR interval"},
    {{"OnlyArtefacts"}, "100\n5000\n", {}, 0, ": holds no RR interval"},
    // The exports that people have.
    {{"StrapLoggerExport"},
     "Phone timestamp;RR-interval [ms]\n2026-12-18T10:00:00.000;812\n"
     "2026-12-18T10:00:00.812;798\n",
     {812, 798, 812},
     0,
     nullptr},
    {{"HrvAppCsv"},
     "date,rr,since start\n2026-12-18 10:00:00,812,0\n2026-12-18 10:00:01,798,812\n",
     {812, 798},
     0,
     nullptr},
    {{"ByteOrderMarkAndCrlf"},
     "\xEF\xBB\xBF"
     "812\r\n798\r\n",
     {812, 798},
     0,
     nullptr},
    {{"Seconds"}, "0.750\n1.25\n0.2\n", {750, 1250, 750}, 1, nullptr},
    {{"SecondsAmongMilliseconds"}, "800\n0.790\n900\n", {800, 900}, 1, nullptr},
    {{"SeveralOnALine"}, "800 1000\n500\n", {800, 1000, 500}, 0, nullptr},
    {{"IbiHeader"}, "time,IBI (ms)\n1,800\n2,900\n", {800, 900}, 0, nullptr},
    {{"DecimalCommasInTabs"}, "t\trr\n1\t812,5\n", {812.5}, 0, nullptr},
    {{"ZeroIsABadLine"}, "800\n0\n", {}, 0, ":2: '0' is not an RR interval"},
    {{"SeveralInAColumn"}, "t;rr\n1;800  1000\n", {800, 1000}, 0, nullptr},
    {{"MoreOnALineThanAStrapSends"},
     "800 800 800 800 800 800 800 800 800 800 800 800 800 800 800 800 800\n",
     {},
     0,
     ":1: '800 800"},
    {{"HeaderOfOneColumn"}, "RR\n700\n", {700}, 0, nullptr},
    {{"DecimalCommas"}, "time;RR\n1;812,5\n2;798,25\n", {812.5, 798.25}, 0, nullptr},
    {{"TabsAndColumnGiven"}, "1\t800\n2\t900\n", {800, 900}, 0, nullptr, 2},
    {{"HeaderWithoutRRColumn"},
     "time,value\n1,800\n",
     {},
     0,
     ": the header 'time,value' names no RR column (rr, ibi or interval); choose one with "
     "--column"},
    {{"BadValueInColumn"}, "t;rr\n1;x\n", {}, 0, ":2: 'x' in column 2 is not an RR interval"},
    {{"NonPrintingShown"},
     "1000\n8\x01"
     "00\n",
     {},
     0,
     ":2: '8\\x0100' is not an RR interval"},
    {{"NothingInTheColumn"},
     "a;rr\n1;5000\n",
     {},
     0,
     ": holds no RR interval from 273 to 2000 ms in column 2, in milliseconds or seconds"},
};

class heart_recording_load : public ::testing::TestWithParam<recording_case> {};

TEST_P(heart_recording_load, PlaysTheIntervalsInALoopOrSaysWhichLineIsWrong)
{
    auto const& sample = GetParam();
    std::string const path = ::testing::TempDir() + "recording_" + sample.name + ".txt";
    // Binary mode keeps the carriage returns and control bytes as given. The stream is a
    // temporary, closed at the end of this statement, so load finds the whole text.
    std::ofstream(path, std::ios::binary) << sample.text;
    auto loaded = recording::load(path, sample.column);
    // Removed before any assertion can return, which also makes the steps below play without the
    // file's name.
    std::ignore = std::remove(path.c_str());
    if (sample.problem != nullptr) {
        ASSERT_FALSE(loaded) << "the file was taken";
        std::string const& message = loaded.why();
        // Only the start is compared, so a case can stop short of a long quoted line or of the
        // words that follow.
        EXPECT_TRUE(message.starts_with(path + sample.problem)) << message;
        return;
    }
    ASSERT_TRUE(loaded) << loaded.why();
    auto& played = *loaded;
    std::vector<double> intervals;
    for (std::size_t i = 0; i < sample.played.size(); ++i)
        intervals.push_back(played.next_step().ms);
    EXPECT_EQ(intervals, sample.played);
    EXPECT_EQ(played.artefacts(), sample.artefacts);
}

INSTANTIATE_TEST_SUITE_P(, heart_recording_load, ::testing::ValuesIn(recording_cases),
                         case_name<recording_case>);

TEST(heart_recording, SaysWhyAFileCannotBeRead)
{
    auto const loaded = recording::load("/nonexistent/recording.txt");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.why(), "/nonexistent/recording.txt: No such file or directory");
}

} // namespace
