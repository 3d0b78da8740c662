// SPDX-License-Identifier: MIT
#include "heart/heart_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Makes RR intervals as a mean plus slow waves, drift and noise. The constructor fixes a set of
// sines from the seed. Each call then sums them at the model's own time, which moves on by the
// interval returned, so calls must come in beat order. modelled_beats() wraps a model as a beat
// train.
struct band {
    double centre_hz;
    double width_hz;
    double deviation_ms;
};

// Tuned to resting figures of healthy adults at 72 bpm: 5-minute SDNN
// about 50 ms, RMSSD about 40 ms, LF/HF about 2.
constexpr band mayer_waves{0.1, 0.01, 34};
constexpr band respiration{0.25, 0.01, 27};
constexpr int waves_per_band = 32;
constexpr double drift_time_constant_s = 60;
constexpr double drift_deviation_ms = 15;
constexpr double noise_deviation_ms = 11;
constexpr double reference_interval_ms = 60000 / 72.0;

} // namespace

heart_model::heart_model(double mean_bpm, std::uint64_t seed)
    : random_(seed), mean_interval_ms_(60000 / mean_bpm),
      scale_(mean_interval_ms_ / reference_interval_ms)
{
    std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
    // For 34 ms over 32 waves each amplitude is 8.5 ms: 32 * 8.5^2 / 2 = 34^2. The order of the
    // draws is part of what a seed means.
    for (band const& shape : {mayer_waves, respiration}) {
        // Each sine contributes amplitude^2 / 2 to the band's variance.
        double const amplitude = shape.deviation_ms * std::sqrt(2.0 / waves_per_band);
        for (int i = 0; i < waves_per_band; ++i) {
            double const frequency = shape.centre_hz + shape.width_hz * normal_(random_);
            waves_.push_back({frequency, amplitude, phase(random_)});
        }
    }
    // Starts the drift at its long-run spread, so early beats vary as much as later ones.
    drift_ms_ = drift_deviation_ms * normal_(random_);
}

double heart_model::next_interval_ms()
{
    double variation = drift_ms_ + noise_deviation_ms * normal_(random_);
    for (wave const& w : waves_)
        variation +=
            w.amplitude_ms * std::sin(2 * std::numbers::pi * w.frequency_hz * time_s_ + w.phase);
    double const interval = std::clamp(mean_interval_ms_ + scale_ * variation,
                                       rr_interval::shortest_ms, rr_interval::longest_ms);

    // The drift is an Ornstein-Uhlenbeck process over the interval.
    double const seconds = interval / 1000;
    time_s_ += seconds;
    double const decay = seconds / drift_time_constant_s;
    // The pull towards 0 and the fresh noise balance, holding the deviation near 15 ms; a 1 s beat
    // adds about 2.7 ms of noise.
    drift_ms_ += -drift_ms_ * decay + drift_deviation_ms * std::sqrt(2 * decay) * normal_(random_);
    return interval;
}

beat_train modelled_beats(double mean_bpm, std::optional<std::uint64_t> seed)
{
    std::uint64_t const drawn = seed.value_or(std::random_device{}());
    // The closure owns the model and is mutable because each beat advances it.
    return {[model = heart_model(mean_bpm, drawn)]() mutable {
                return train_step{.ms = model.next_interval_ms()};
            },
            "seed " + std::to_string(drawn)};
}
