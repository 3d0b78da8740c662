// SPDX-License-Identifier: MIT
// A name from outside, as a terminal may show it.
#include "base/messages.hpp"
#include "named_case.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs printable_name() on a table of raw names and byte limits, one test per row, and compares
// each result with the exact text expected.
struct name_case : named_case {
    std::string given;
    // Bounds the shown text, not the given one: an escape takes four bytes, so 62 letters and an
    // ESC would need 66, and the escape is dropped whole.
    std::size_t most_bytes;
    std::string shown;
};

// The C1Control literal is split because a hex escape takes in every hex digit that follows, here
// the 31.
std::vector<name_case> const name_cases = {
    {{"Plain"}, "Polar H10 6A2B", 64, "Polar H10 6A2B"},
    {{"Utf8"}, "Pulsgurt \xe2\x99\xa5 Jo\xc3\xabl", 64, "Pulsgurt \xe2\x99\xa5 Jo\xc3\xabl"},
    {{"EscapeCodesAndALineFeed"}, "\x1b[2Jhb_sim: x\n", 64, "\\x1B[2Jhb_sim: x\\x0A"},
    {{"DeleteAndBackslash"}, "a\x7f\\b", 64, "a\\x7F\\x5Cb"},
    // U+009B, a terminal's CSI, though valid UTF-8.
    {{"C1Control"},
     "a\xc2\x9b"
     "31m",
     64,
     "a\\xC2\\x9B31m"},
    {{"BrokenUtf8"}, "a\xe2\x99", 64, "a\\xE2\\x99"},
    {{"CutToItsBytes"}, std::string(100, 'H'), 64, std::string(64, 'H')},
    {{"CutBeforeAnEscape"}, std::string(62, 'H') + "\x1b", 64, std::string(62, 'H')},
    {{"CutBeforeACharacter"}, std::string(62, 'H') + "\xe2\x99\xa5", 64, std::string(62, 'H')},
};

class base_printable_name : public ::testing::TestWithParam<name_case> {};

TEST_P(base_printable_name, ShowsOnlyWhatPrints)
{
    auto const& sample = GetParam();
    EXPECT_EQ(printable_name(sample.given, sample.most_bytes), sample.shown);
}

// With the prefix empty, test names start at the suite's name.
INSTANTIATE_TEST_SUITE_P(, base_printable_name, ::testing::ValuesIn(name_cases),
                         case_name<name_case>);

} // namespace
