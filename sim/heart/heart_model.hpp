// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat_train.hpp"
#include "heart/rr_interval.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

// A synthetic heart, beat by beat, in the RR-interval model of McSharry et
// al. (IEEE Trans. Biomed. Eng., 2003): Mayer waves near 0.1 Hz and
// respiratory sinus arrhythmia near 0.25 Hz drawn as narrow spectral bands,
// plus a slow drift and a little beat-to-beat noise. Its variability scales
// with the mean interval. The same seed gives the same beats.
class heart_model {
public:
    heart_model(double mean_bpm, std::uint64_t seed);

    // The next RR interval in milliseconds, a plausible one.
    [[nodiscard]] double next_interval_ms();

private:
    struct wave {
        double frequency_hz;
        double amplitude_ms;
        double phase;
    };

    std::mt19937_64 random_;
    std::normal_distribution<double> normal_;
    std::vector<wave> waves_;
    double mean_interval_ms_;
    double scale_;
    double time_s_ = 0;
    double drift_ms_ = 0;
};

// The model's beats at this mean rate, from the seed, or from one drawn at
// random.
[[nodiscard]] beat_train modelled_beats(double mean_bpm, std::optional<std::uint64_t> seed);
