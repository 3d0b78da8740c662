// SPDX-License-Identifier: MIT
#include "argv.hpp"
#include "named_case.hpp"
#include "options.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Checks the parser's verdict on whole command lines, without starting the program. Limits of
// single options come from a table that drives a parameterised test; combinations of options and
// the sensor's address come from local tables that the tests loop over. Each path goes through the
// same helper, which returns either the chosen settings or a refusal with its problem text. The
// sensor tests are skipped when the build has no Bluetooth support.
command_line parsed(std::vector<std::string> words)
{
    // The words are held by value, so the name can be put in front without touching the caller's
    // table, which later names the row in a trace.
    words.insert(words.begin(), "hb_sim");
    auto argv = argv_of(words);
    return parse_command_line(static_cast<int>(words.size()), argv.data());
}

// The refusal doubles as the verdict: a row with a null one expects the value to be served, any
// other row expects exactly that text.
struct bound_case : named_case {
    char const* option;
    char const* value;
    // What the refusal says after "OPTION: 'VALUE' is not "; nullptr when the
    // value is taken.
    char const* refusal;
};

char const* const bpm_range = "a number from 30 to 220";
char const* const seconds_range = "a number of seconds above 0 up to 86400";
// 2^64-1 is 18446744073709551615, the highest seed in the table; the row after it adds one, which
// no longer fits in 64 bits.
char const* const seed_range = "a whole number from 0 to 2^64-1";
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

// The fixture adds nothing of its own; it gives the test its parameter type and the suite its
// name.
class program_option_bound : public ::testing::TestWithParam<bound_case> {};

TEST_P(program_option_bound, IsTheOneThatTheMessageNames)
{
    auto const& sample = GetParam();
    auto const line = parsed({sample.option, sample.value});
    // A served row ends here, before its null refusal could reach the string concatenation below.
    if (sample.refusal == nullptr) {
        EXPECT_EQ(line.what, command_line::action::serve) << line.problem;
        return;
    }
    // Stops at a wrong verdict, since the problem text is worth comparing only for a refusal.
    ASSERT_EQ(line.what, command_line::action::refuse);
    EXPECT_EQ(line.problem,
              std::string(sample.option) + ": '" + sample.value + "' is not " + sample.refusal);
}

INSTANTIATE_TEST_SUITE_P(, program_option_bound, ::testing::ValuesIn(bound_cases),
                         case_name<bound_case>);

TEST(program_options, TakeWhatEachOptionAsks)
{
    auto const line = parsed({"--bpm", "61.5", "--seed", "9", "--step", "0.25", "--count", "3",
                              "--max-age", "4", "--access", "group", "--detach"});
    ASSERT_EQ(line.what, command_line::action::serve) << line.problem;
    EXPECT_EQ(line.chosen.mean_bpm, 61.5);
    EXPECT_EQ(line.chosen.seed, 9U);
    // A quarter is exact in binary, so plain equality holds here.
    EXPECT_EQ(line.chosen.step_s, 0.25);
    EXPECT_EQ(line.chosen.count, 3U);
    EXPECT_EQ(line.chosen.max_age_s, 4);
    EXPECT_EQ(line.chosen.access, pipe_access::group);
    EXPECT_TRUE(line.chosen.detach);
}

// Where the address comes from, and what is kept of it.
TEST(program_options, TakeTheSensorsAddressWhereverItIsGiven)
{
    // An ordinary condition rather than a preprocessor one, so the rest of the test is compiled in
    // either build.
    if (!HB_WITH_SENSOR)
        GTEST_SKIP() << "hb_sim is built without Bluetooth support";
    // The address is optional, and a following option is not mistaken for it: in "--sensor --count
    // 2" the address stays unset. It may be joined by "=" or stand as the next word, and its
    // letters are kept in upper case, so "c0:ff:ee:00:00:0a" becomes "C0:FF:EE:00:00:0A".
    struct {
        std::vector<std::string> words;
        std::optional<std::string> address;
    } const samples[] = {
        {{"--sensor"}, std::nullopt},
        {{"--sensor", "--count", "2"}, std::nullopt},
        {{"--sensor", "c0:ff:ee:00:00:0a"}, "C0:FF:EE:00:00:0A"},
        {{"--sensor=C0:FF:EE:00:00:0A", "--count", "2"}, "C0:FF:EE:00:00:0A"},
        {{"--count", "2", "--sensor", "C0:ff:EE:00:00:0a"}, "C0:FF:EE:00:00:0A"},
    };
    for (auto const& sample : samples) {
        SCOPED_TRACE(::testing::PrintToString(sample.words));
        auto const line = parsed(sample.words);
        ASSERT_EQ(line.what, command_line::action::serve) << line.problem;
        // Checked apart from the address, because a sensor asked for without one leaves the
        // address unset.
        EXPECT_TRUE(line.chosen.sensor);
        EXPECT_EQ(line.chosen.sensor_address, sample.address);
    }
}

// Combinations that one option alone cannot tell, either way.
TEST(program_options, TakeOrRefuseWhatGoesTogether)
{
    // The accepted counterpart of the refusal of --column beside --sensor: here a followed file
    // gives the column something to apply to.
    auto const followed = parsed({"--follow", "rr", "--column", "2"});
    ASSERT_EQ(followed.what, command_line::action::serve) << followed.problem;
    EXPECT_EQ(followed.chosen.column, 2U);
    // An empty file name is refused both as a separate empty word and as nothing after "=".
    struct {
        std::vector<std::string> words;
        char const* problem;
    } const refused[] = {
        {{"--log", "/tmp/hb_sim.log"}, "--log needs --detach"},
        {{"--replay", ""}, "--replay: the file name is empty"},
        {{"--follow="}, "--follow: the file name is empty"},
    };
    for (auto const& sample : refused) {
        // Names the row in any failure below; a failed ASSERT also ends the test, leaving later
        // rows untried.
        SCOPED_TRACE(::testing::PrintToString(sample.words));
        auto const line = parsed(sample.words);
        ASSERT_EQ(line.what, command_line::action::refuse);
        EXPECT_EQ(line.problem, sample.problem);
    }
}

TEST(program_options, RefuseASensorWithWhatItCannotGoWith)
{
    if (!HB_WITH_SENSOR)
        GTEST_SKIP() << "hb_sim is built without Bluetooth support";
    // Malformed addresses are quoted as typed: one pair short, dashes for colons, one digit too
    // many. The order of the words does not decide the order in a message: "--sensor --follow -"
    // is still answered with "--follow and --sensor". A scan of 61 seconds is one above its limit
    // of 60.
    struct {
        std::vector<std::string> words;
        char const* problem;
    } const samples[] = {
        {{"--sensor", "C0:FF:EE:00:00"},
         "--sensor: 'C0:FF:EE:00:00' is not a Bluetooth address such as AA:BB:CC:DD:EE:FF"},
        {{"--sensor=C0-FF-EE-00-00-0A"},
         "--sensor: 'C0-FF-EE-00-00-0A' is not a Bluetooth address such as AA:BB:CC:DD:EE:FF"},
        {{"--sensor", "C0:FF:EE:00:00:0AB"},
         "--sensor: 'C0:FF:EE:00:00:0AB' is not a Bluetooth address such as AA:BB:CC:DD:EE:FF"},
        {{"--sensor", "--follow", "-"}, "--follow and --sensor are two beat sources: choose one"},
        {{"--replay", "/tmp/r", "--sensor"},
         "--replay and --sensor are two beat sources: choose one"},
        {{"--sensor", "--step", "1"}, "--sensor cannot be used with --bpm, --seed or --step"},
        {{"--sensor", "--bpm", "60"}, "--sensor cannot be used with --bpm, --seed or --step"},
        {{"--list-sensors", "--count", "2"}, "--list-sensors takes no other option"},
        {{"--list-sensors", "61"},
         "--list-sensors: '61' is not a number of seconds above 0 up to 60"},
        {{"--sensor", "--column", "2"}, "--column needs --replay or --follow"},
    };
    for (auto const& sample : samples) {
        SCOPED_TRACE(::testing::PrintToString(sample.words));
        auto const line = parsed(sample.words);
        ASSERT_EQ(line.what, command_line::action::refuse);
        // The whole text is compared, so a row refused for another reason than the one it is meant
        // to show also fails.
        EXPECT_EQ(line.problem, sample.problem);
    }
}

} // namespace
