// SPDX-License-Identifier: MIT
#include "heart_model.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Draws long runs of rates and checks their spread, their bounds and their repeatability. Each run
// builds its own model from a mean and a seed and asks it for one beat after another, so no test
// continues the sequence of another. The helpers hand back plain vectors, which the tests average,
// search or compare whole.
std::vector<double> beats(double mean_bpm, std::uint64_t seed, int count)
{
    heart_model heart(mean_bpm, seed);
    std::vector<double> rates(static_cast<std::size_t>(count));
    std::generate(rates.begin(), rates.end(), [&] { return heart.next_beat(); });
    return rates;
}

double mean_of(std::vector<double> const& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

TEST(heart_model, VariesAroundItsMean)
{
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        auto const rates = beats(72, seed, 20000);
        double const mean = mean_of(rates);
        double squares = 0;
        for (double const rate : rates)
            squares += (rate - mean) * (rate - mean);
        double const deviation = std::sqrt(squares / static_cast<double>(rates.size()));
        EXPECT_NEAR(mean, 72, 3) << "seed " << seed;
        // A model stuck at 72 would pass the check of the mean with a deviation of 0; this limit
        // catches it.
        EXPECT_GT(deviation, 1) << "seed " << seed;
        EXPECT_LT(deviation, 8) << "seed " << seed;
    }
}

TEST(heart_model, StaysWithinTheBoundsAtEitherEnd)
{
    // With the mean on a bound, variation towards that side would cross it unless it is limited.
    for (double const mean : {lowest_bpm, highest_bpm}) {
        auto const rates = beats(mean, 3, 5000);
        auto const [low, high] = std::minmax_element(rates.begin(), rates.end());
        EXPECT_GE(*low, lowest_bpm);
        EXPECT_LE(*high, highest_bpm);
    }
}

TEST(heart_model, RepeatsItselfForTheSameSeedOnly)
{
    EXPECT_EQ(beats(72, 42, 100), beats(72, 42, 100));
    EXPECT_NE(beats(72, 42, 100), beats(72, 43, 100));
}

} // namespace
