// SPDX-License-Identifier: MIT
#include "argv.hpp"
#include "named_case.hpp"
#include "options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Parses command lines within the test process and checks what comes of them. A table pairs limits
// of the numeric options with values just beyond them, and one parameterised test sends each row
// through the helper, then checks the verdict and, for a refusal, the whole message. A last test
// gives many options at once and reads back the fields they set.
command_line parsed(std::vector<std::string> words)
{
    // The program's name takes the argv[0] place. The size is read after the insertion, so
    // {"--bpm", "30"} gives an argc of 3.
    words.insert(words.begin(), "hb_sim");
    auto argv = argv_of(words);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
}

// In a row, the inner braces fill the named_case base and the other values follow in field order.
struct bound_case : named_case {
    char const* option;
    char const* value;
    // What the refusal says after "OPTION: 'VALUE' is not "; nullptr when the
    // value is taken.
    char const* refusal;
};

char const* const bpm_range = "a number from 30 to 220";
char const* const seconds_range = "a number of seconds above 0 up to 86400";
char const* const seed_range = "a whole number from 0 to 2^64-1";
// The text names no upper limit, yet 2^64, one above the highest count taken, is refused with
// these same words.
char const* const count_range = "a whole number from 1";

// For each bound, the last value accepted and the first refused.
std::vector<bound_case> const bound_cases = {
    {{"BpmLowest"}, "--bpm", "30", nullptr},
    {{"BpmBelowLowest"}, "--bpm", "29.999", bpm_range},
    {{"BpmHighest"}, "--bpm", "220", nullptr},
    {{"BpmAboveHighest"}, "--bpm", "220.001", bpm_range},
    {{"StepJustAboveZero"}, "--step", "0.000001", nullptr},
    {{"StepZero"}, "--step", "0", seconds_range},
    {{"StepHighest"}, "--step", "86400", nullptr},
    {{"StepAboveHighest"}, "--step", "86400.001", seconds_range},
    {{"MaxAgeJustAboveZero"}, "--max-age", "0.000001", nullptr},
    {{"MaxAgeZero"}, "--max-age", "0", seconds_range},
    {{"MaxAgeHighest"}, "--max-age", "86400", nullptr},
    {{"MaxAgeAboveHighest"}, "--max-age", "86400.001", seconds_range},
    {{"SeedLowest"}, "--seed", "0", nullptr},
    {{"SeedBelowLowest"}, "--seed", "-1", seed_range},
    {{"SeedHighest"}, "--seed", "18446744073709551615", nullptr},
    {{"SeedAboveHighest"}, "--seed", "18446744073709551616", seed_range},
    {{"CountLowest"}, "--count", "1", nullptr},
    {{"CountBelowLowest"}, "--count", "0", count_range},
    {{"CountHighest"}, "--count", "18446744073709551615", nullptr},
    {{"CountAboveHighest"}, "--count", "18446744073709551616", count_range},
};

class simulator_option_bound : public ::testing::TestWithParam<bound_case> {};

TEST_P(simulator_option_bound, IsTheOneThatTheMessageNames)
{
    auto const& sample = GetParam();
    auto const line = parsed({sample.option, sample.value});
    // The null case must return here: building the expected message from a null refusal would be
    // undefined behaviour.
    if (sample.refusal == nullptr) {
        EXPECT_EQ(line.what, command_line::action::serve) << line.problem;
        return;
    }
    ASSERT_EQ(line.what, command_line::action::refuse);
    // For "--bpm" and "29.999" this expects "--bpm: '29.999' is not a number from 30 to 220".
    EXPECT_EQ(line.problem,
              std::string(sample.option) + ": '" + sample.value + "' is not " + sample.refusal);
}

// The case names must differ from one another, as GoogleTest refuses duplicate test names within a
// suite.
INSTANTIATE_TEST_SUITE_P(, simulator_option_bound, ::testing::ValuesIn(bound_cases),
                         case_name<bound_case>);

TEST(simulator_options, TakeWhatEachOptionAsks)
{
    auto const line = parsed({"--bpm", "61.5", "--seed", "9", "--step", "0.25", "--count", "3",
                              "--max-age", "4", "--access", "group", "--detach"});
    ASSERT_EQ(line.what, command_line::action::serve) << line.problem;
    // 61.5 and 0.25 have exact binary forms, so these fractions can be compared for equality
    // without a tolerance.
    EXPECT_EQ(line.chosen.mean_bpm, 61.5);
    EXPECT_EQ(line.chosen.seed, 9U);
    EXPECT_EQ(line.chosen.step_s, 0.25);
    EXPECT_EQ(line.chosen.count, 3U);
    EXPECT_EQ(line.chosen.max_age_s, 4);
    EXPECT_EQ(line.chosen.access, pipe_access::group);
    EXPECT_TRUE(line.chosen.detach);
}

} // namespace
