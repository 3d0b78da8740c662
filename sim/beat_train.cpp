// SPDX-License-Identifier: MIT
#include "beat_train.hpp"

#include "heart_model.hpp"
#include "notices.hpp"
#include "recording.hpp"

#include <cstdint>
#include <random>
#include <utility>

// Picks the source of beats and wraps it in a function that owns it, so that the source lives as
// long as the beat train. A seed that is not given is drawn here and put in the name, which lets
// the run be repeated; a recording that fails to load gives its reason instead.
std::variant<beat_train, std::string> beat_train_for(settings const& chosen)
{
    if (!chosen.replay_path) {
        std::uint64_t const seed = chosen.seed.value_or(std::random_device{}());
        return beat_train{[model = heart_model(chosen.mean_bpm, seed)]() mutable {
                              return model.next_interval_ms();
                          },
                          "seed " + std::to_string(seed)};
    }
    auto loaded = recording::load(*chosen.replay_path);
    auto* played = std::get_if<recording>(&loaded);
    if (played == nullptr)
        return std::move(*std::get_if<std::string>(&loaded));
    if (played->artefacts() > 0)
        report(*chosen.replay_path + ": skipped " + std::to_string(played->artefacts())
               + " intervals outside 273 to 2000 ms");
    return beat_train{[played = std::move(*played)]() mutable { return played.next_interval_ms(); },
                      "replaying " + *chosen.replay_path};
}
