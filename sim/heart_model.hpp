// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <random>
#include <vector>

inline constexpr double lowest_bpm = 30;
inline constexpr double highest_bpm = 220;

// A synthetic heart rate, beat by beat: respiratory sinus arrhythmia near
// 0.25 Hz and Mayer waves near 0.1 Hz drawn as narrow spectral bands (the
// RR-interval model of McSharry et al., IEEE Trans. Biomed. Eng., 2003), a
// slow drift and a little noise. The same seed gives the same beats.
class heart_model {
public:
    heart_model(double mean_bpm, std::uint64_t seed);

    // The rate of the next beat in beats per minute, within 30 to 220.
    [[nodiscard]] double next_beat();

private:
    struct wave {
        double frequency;
        double amplitude;
        double phase;
    };

    std::mt19937_64 random_;
    std::normal_distribution<double> normal_;
    std::vector<wave> waves_;
    double mean_bpm_;
    double time_ = 0;
    double drift_ = 0;
};
