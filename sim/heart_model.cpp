// SPDX-License-Identifier: MIT
#include "heart_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

struct band {
    double centre_hz;
    double width_hz;
    double deviation_bpm;
};

// Mayer waves and respiratory sinus arrhythmia, with the model's
// low-to-high-frequency power ratio of 0.5.
constexpr band mayer_waves{0.1, 0.01, 1.2};
constexpr band respiration{0.25, 0.01, 1.7};
constexpr int waves_per_band = 12;

constexpr double drift_time_constant_s = 120;
constexpr double drift_deviation_bpm = 3;
constexpr double noise_deviation_bpm = 0.4;

} // namespace

heart_model::heart_model(double mean_bpm, std::uint64_t seed) : random_(seed), mean_bpm_(mean_bpm)
{
    std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
    for (band const& shape : {mayer_waves, respiration}) {
        // Each sine contributes amplitude^2 / 2 to the band's variance.
        double const amplitude = shape.deviation_bpm * std::sqrt(2.0 / waves_per_band);
        for (int i = 0; i < waves_per_band; ++i) {
            double const frequency = shape.centre_hz + shape.width_hz * normal_(random_);
            waves_.push_back({frequency, amplitude, phase(random_)});
        }
    }
}

double heart_model::next_beat()
{
    double rate = mean_bpm_ + drift_ + noise_deviation_bpm * normal_(random_);
    for (wave const& w : waves_)
        rate += w.amplitude * std::sin(2 * std::numbers::pi * w.frequency * time_ + w.phase);
    rate = std::clamp(rate, lowest_bpm, highest_bpm);

    // The next beat comes one RR interval later; the drift is an
    // Ornstein-Uhlenbeck process over that interval.
    double const interval_s = 60 / rate;
    time_ += interval_s;
    double const decay = interval_s / drift_time_constant_s;
    drift_ += -drift_ * decay + drift_deviation_bpm * std::sqrt(2 * decay) * normal_(random_);
    return rate;
}
