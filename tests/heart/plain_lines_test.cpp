// SPDX-License-Identifier: MIT
#include "heart/plain_lines.hpp"
#include "heart/rr_interval.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// What the run is taken for must be what the line by line rule makes of
// the same lines: three or four digits alone, of a plausible interval.
bool plain_by_the_rule(std::string_view line)
{
    if (line.size() != 3 && line.size() != 4)
        return false;
    unsigned value = 0;
    for (char const digit : line)
        value = value * 10 + static_cast<unsigned>(digit - '0');
    return rr_interval::plausible_ms(value);
}

} // namespace

// Every line of one to five digits, first, after a line that ends within
// the first bytes, and after lines that end beyond them.
TEST(heart_plain_lines, TakesExactlyTheLinesOfPlausibleWholeMilliseconds)
{
    for (std::string_view const before : {"", "800\n", "1200\n812\n"}) {
        for (unsigned long long limit = 10, digits = 1; digits <= 5; limit *= 10, ++digits) {
            for (unsigned long long n = 0; n < limit; ++n) {
                std::string line = std::to_string(n);
                line.insert(0, digits - line.size(), '0');
                auto const run = parse_plain_run(std::string(before) + line + "\n");
                ASSERT_EQ(run.has_value(), plain_by_the_rule(line))
                    << "\"" << line << "\" after \"" << before << "\"";
                if (run) {
                    EXPECT_EQ(run->latest_ms, std::stoul(line)) << line;
                    EXPECT_EQ(run->lines, std::ranges::count(before, '\n') + 1U) << line;
                }
            }
        }
    }
}

TEST(heart_plain_lines, TakesNoRunWithAnyOtherLine)
{
    for (std::string_view const lines :
         {"800\n\n812\n", "\n800\n", "800\n8a0\n", "800\r\n812\n", " 800\n", "800\n812 \n",
          "800\n0.8\n", "800\n-800\n", "800\n812\n790\n1000\n\n"}) {
        EXPECT_FALSE(parse_plain_run(lines)) << lines;
    }
}

TEST(heart_plain_lines, CountsALongRunAndKeepsItsLastLine)
{
    std::string lines;
    for (int i = 0; i < 1000; ++i)
        lines += i % 2 == 0 ? "800\n" : "1999\n";
    lines += "273\n";
    auto const run = parse_plain_run(lines);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->lines, 1001U);
    EXPECT_EQ(run->latest_ms, 273U);
}
