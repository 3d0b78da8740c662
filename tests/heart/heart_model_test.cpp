// SPDX-License-Identifier: MIT
#include "heart/heart_model.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <iostream>
#include <numbers>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double window_s = 300;
constexpr double resampling_hz = 4;
// 300 s at 4 Hz make 1200 samples, which sets the width of a spectrum bin to 1/300 Hz and the
// highest frequency to 2 Hz.
constexpr auto window_samples = static_cast<std::size_t>(window_s * resampling_hz);

// Gathers beats until their sum reaches the given time, so the last one usually runs past it and
// the count depends on the heart rate.
std::vector<double> intervals(double mean_bpm, std::uint64_t seed, double seconds)
{
    heart_model heart(mean_bpm, seed);
    std::vector<double> rr;
    for (double elapsed = 0; elapsed < seconds;) {
        rr.push_back(heart.next_interval_ms());
        elapsed += rr.back() / 1000;
    }
    return rr;
}

// The list must not be empty, or this divides zero by zero.
double mean_of(std::vector<double> const& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Divides by the number of values, not by one less.
double deviation_of(std::vector<double> const& values)
{
    double const mean = mean_of(values);
    double squares = 0;
    for (double const value : values)
        squares += (value - mean) * (value - mean);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

// The root mean square of the differences between neighbours, of which there is one fewer than
// there are intervals; it needs at least two intervals.
double rmssd_of(std::vector<double> const& rr)
{
    double squares = 0;
    for (std::size_t i = 1; i < rr.size(); ++i)
        squares += (rr[i] - rr[i - 1]) * (rr[i] - rr[i - 1]);
    return std::sqrt(squares / static_cast<double>(rr.size() - 1));
}

// The tachogram (each interval at the time its beat ends), resampled evenly
// by linear interpolation.
std::vector<double> resampled(std::vector<double> const& rr)
{
    std::vector<double> samples;
    double beat_end = 0;
    double previous_end = 0;
    // Starting from the first interval itself keeps the samples before the first beat's end level,
    // as there is nothing earlier to interpolate from. The list must not be empty.
    double previous_rr = rr.front();
    for (double const interval : rr) {
        beat_end += interval / 1000;
        // Derived from the number of samples so far, so rounding errors don't add up over a long
        // record.
        auto const sample_time = [&] {
            return static_cast<double>(samples.size()) / resampling_hz;
        };
        while (sample_time() < beat_end) {
            // With beats of 800 and 900 ms ending at 0.8 and 1.7 s, the sample at 1.0 s has a
            // share of 0.2 / 0.9 and comes to about 822 ms.
            double const share = (sample_time() - previous_end) / (beat_end - previous_end);
            samples.push_back(previous_rr + share * (interval - previous_rr));
        }
        previous_end = beat_end;
        previous_rr = interval;
    }
    return samples;
}

// The power spectrum of one window, mean removed and Hann-tapered; bin k
// is at k * resampling_hz / window_samples.
std::vector<double> spectrum(std::vector<double> window)
{
    double const mean = mean_of(window);
    std::size_t const n = window.size();
    // The taper rises from 0 at the first sample to 1 in the middle. Without it the cut ends of
    // the window would spread power into neighbouring bins and blur the bands.
    for (std::size_t i = 0; i < n; ++i)
        window[i] = (window[i] - mean)
                    * (0.5
                       - 0.5
                             * std::cos(2 * std::numbers::pi * static_cast<double>(i)
                                        / static_cast<double>(n)));
    std::vector<double> power(n / 2);
    // Bin 0 stays zero, the mean being of no interest, and the upper half is left out because it
    // mirrors the lower for real input. This is the plain sum, with work growing as the square of
    // the window.
    for (std::size_t k = 1; k < n / 2; ++k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i)
            sum += window[i]
                   * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i)
                                         / static_cast<double>(n));
        // std::norm is the squared magnitude. It is not scaled to ms², which is enough for ratios
        // and peaks.
        power[k] = std::norm(sum);
    }
    return power;
}

struct variability {
    double mean_bpm = 0;
    double sdnn_ms = 0;
    double rmssd_ms = 0;
    double lf_to_hf = 0;
    double lf_peak_hz = 0;
    double hf_peak_hz = 0;
    // The part of all power that lies below 0.04 Hz.
    double drift_share = 0;
};

// The usual short-term figures, over 5-minute windows of several seeds.
variability measure(double mean_bpm)
{
    constexpr int seeds = 4;
    // Six windows for each of four seeds give 24 windows to average.
    constexpr double record_s = 6 * window_s;
    variability figures;
    std::vector<double> rates, sdnn, rmssd;
    std::vector<double> power(window_samples / 2);
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        auto const rr = intervals(mean_bpm, seed, record_s);
        for (double const interval : rr)
            rates.push_back(60000 / interval);
        // The beats of each window, by the time they end.
        double beat_end = 0;
        std::vector<std::vector<double>> windows(1);
        for (double const interval : rr) {
            beat_end += interval / 1000;
            // One test is enough, as a beat is far shorter than a window. A beat ending at 300.4 s
            // opens the second window and belongs to it.
            if (beat_end > window_s * static_cast<double>(windows.size()))
                windows.emplace_back();
            windows.back().push_back(interval);
        }
        // The record stops with the beat that reaches 1800 s. Crossing that mark opens a seventh
        // window holding this beat alone, and RMSSD can't be had from a single interval.
        windows.pop_back();
        for (auto const& window : windows) {
            sdnn.push_back(deviation_of(window));
            rmssd.push_back(rmssd_of(window));
        }
        auto const samples = resampled(rr);
        // Windows don't overlap, and samples that don't fill one at the end are left out.
        for (std::size_t start = 0; start + window_samples <= samples.size();
             start += window_samples) {
            auto const part =
                spectrum({samples.begin() + static_cast<std::ptrdiff_t>(start),
                          samples.begin() + static_cast<std::ptrdiff_t>(start + window_samples)});
            // Adds the spectra bin by bin, which evens out the chance peaks of single windows. The
            // sum needs no division, since only ratios and peak positions are taken from it.
            std::transform(power.begin(), power.end(), part.begin(), power.begin(), std::plus<>());
        }
    }
    // Sums the power from low_hz up to but not including high_hz and finds the strongest bin. Bin
    // 12 lies at 0.04 Hz, where two bands meet, and so counts in the upper one only.
    auto const band = [&](double low_hz, double high_hz) {
        double sum = 0;
        double peak = 0;
        double peak_hz = 0;
        for (std::size_t k = 1; k < power.size(); ++k) {
            double const hz = static_cast<double>(k) * resampling_hz / window_samples;
            if (hz < low_hz || hz >= high_hz)
                continue;
            sum += power[k];
            if (power[k] > peak) {
                peak = power[k];
                peak_hz = hz;
            }
        }
        return std::pair{sum, peak_hz};
    };
    auto const [very_low, very_low_peak] = band(0, 0.04);
    auto const [low, low_peak] = band(0.04, 0.15);
    auto const [high, high_peak] = band(0.15, 0.4);
    // Reaches to 2 Hz, so the total also includes what lies above the high band.
    auto const [total, total_peak] = band(0, resampling_hz / 2);
    figures.mean_bpm = mean_of(rates);
    figures.sdnn_ms = mean_of(sdnn);
    figures.rmssd_ms = mean_of(rmssd);
    figures.lf_to_hf = low / high;
    figures.lf_peak_hz = low_peak;
    figures.hf_peak_hz = high_peak;
    figures.drift_share = very_low / total;
    return figures;
}

// Published resting figures of healthy adults: 5-minute SDNN 50 +/- 16 ms
// and RMSSD about 42 ms (Nunan et al., 2010); LF/HF 1.5 to 2 (Task Force
// of the ESC and NASPE, 1996).
TEST(heart_model, HasTheVariabilityOfARestingAdult)
{
    auto const figures = measure(72);
    std::cout << "mean " << figures.mean_bpm << " bpm, SDNN " << figures.sdnn_ms << " ms, RMSSD "
              << figures.rmssd_ms << " ms, LF/HF " << figures.lf_to_hf << ", peaks "
              << figures.lf_peak_hz << " and " << figures.hf_peak_hz << " Hz, drift "
              << 100 * figures.drift_share << " % of the variance\n";
    // Allows 1.44 bpm either way. The mean is taken over the rates of single beats, which comes
    // out slightly above the rate of the mean interval.
    EXPECT_NEAR(figures.mean_bpm, 72, 0.02 * 72);
    EXPECT_GE(figures.sdnn_ms, 40);
    EXPECT_LE(figures.sdnn_ms, 60);
    EXPECT_GE(figures.rmssd_ms, 30);
    EXPECT_LE(figures.rmssd_ms, 50);
    EXPECT_GE(figures.lf_to_hf, 1.5);
    EXPECT_LE(figures.lf_to_hf, 2.5);
    // A tolerance of 0.02 Hz is six bins.
    EXPECT_NEAR(figures.lf_peak_hz, 0.1, 0.02);
    EXPECT_NEAR(figures.hf_peak_hz, 0.25, 0.02);
    EXPECT_LT(figures.drift_share, 1.0 / 3);
}

// With the mean placed on a bound, ordinary variation would cross it, so an hour of beats shows
// whether the model holds its intervals in.
TEST(heart_model, StaysWithinTheBoundsAtEitherEnd)
{
    for (double const mean : {rr_interval::lowest_bpm, rr_interval::highest_bpm}) {
        auto const rr = intervals(mean, 3, 3600);
        auto const [shortest, longest] = std::minmax_element(rr.begin(), rr.end());
        // The longest interval is the slowest beat, so it is tested against the lowest rate and
        // the shortest against the highest.
        EXPECT_GE(60000 / *longest, rr_interval::lowest_bpm) << "mean " << mean;
        EXPECT_LE(60000 / *shortest, rr_interval::highest_bpm) << "mean " << mean;
    }
}

// A faster heart varies less, in proportion to its mean interval.
TEST(heart_model, ScalesItsVariabilityWithTheMeanInterval)
{
    auto const deviation = [](std::vector<double> const& rr) {
        double const mean =
            std::accumulate(rr.begin(), rr.end(), 0.0) / static_cast<double>(rr.size());
        double squares = 0;
        for (double const interval : rr)
            squares += (interval - mean) * (interval - mean);
        return std::sqrt(squares / static_cast<double>(rr.size()));
    };
    double const slow = deviation(intervals(60, 11, 1800));
    double const fast = deviation(intervals(120, 11, 1800));
    // The mean intervals are 1000 and 500 ms, so the deviation should halve. Both runs share a
    // seed, but the faster heart fits more beats into the same time, hence the tolerance.
    EXPECT_NEAR(fast / slow, 0.5, 0.1)
        << "SDNN " << slow << " ms at 60 bpm, " << fast << " ms at 120 bpm";
}

TEST(heart_model, RepeatsItselfForTheSameSeedOnly)
{
    // Compares whole runs for exact equality, so a single interval that differs in its last bit
    // fails the test.
    EXPECT_EQ(intervals(72, 42, 100), intervals(72, 42, 100));
    EXPECT_NE(intervals(72, 42, 100), intervals(72, 43, 100));
}

} // namespace
