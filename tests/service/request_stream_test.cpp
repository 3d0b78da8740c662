// SPDX-License-Identifier: MIT
#include "named_case.hpp"
#include "service/request_stream.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

// Feeds byte sequences, cut into reads as listed, to a request parser and compares the summed
// counts of whole requests and dropped bytes with each case.
struct stream_case : named_case {
    std::vector<std::string> reads;
    std::size_t requests;
    std::size_t dropped;
};

// Stays above the table, whose entries copy it during in-order initialisation.
std::string const whole(request);

// A byte that breaks a match may start the next: in "TesT" + whole, "Tes" goes, then the second T,
// so 4. An unfinished tail is not counted as dropped: NoNul loses 5 of its 10 bytes.
std::vector<stream_case> const stream_cases = {
    {{"One"}, {whole}, 1, 0},
    {{"Several"}, {whole + whole + whole}, 3, 0},
    {{"SplitAcrossReads"}, {"Te", "st\n", "\0"s}, 1, 0},
    {{"GarbageAround"}, {"xy" + whole + "z"}, 1, 3},
    {{"BrokenPrefix"}, {"TesT" + whole}, 1, 4},
    {{"PrefixThenNewRequest"}, {"Tes", whole}, 1, 3},
    {{"NoNul"}, {"Test\nTest\n"}, 0, 5},
    {{"LowercaseT"}, {"test\n\0"s + whole}, 1, 6},
    {{"PartialAtEnd"}, {whole + "Test\n"}, 1, 0},
};

class service_request_stream : public ::testing::TestWithParam<stream_case> {};

TEST_P(service_request_stream, CountsWholeRequestsAndDroppedBytes)
{
    // One stream for all reads, since a request may begin in one and end in another.
    request_stream stream;
    request_stream::outcome total;
    for (auto const& bytes : GetParam().reads) {
        auto const taken = stream.feed(bytes);
        total.requests += taken.requests;
        total.dropped += taken.dropped;
    }
    EXPECT_EQ(total.requests, GetParam().requests);
    EXPECT_EQ(total.dropped, GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(, service_request_stream, ::testing::ValuesIn(stream_cases),
                         case_name<stream_case>);

} // namespace
