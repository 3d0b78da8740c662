// SPDX-License-Identifier: MIT
#pragma once

#include "command_line.hpp"

#include <functional>
#include <string>
#include <variant>

// Where the heart's beats come from: a recording, or the model with a seed
// that is told so that a run can be repeated.
struct beat_train {
    std::function<double()> next_interval_ms;
    // "seed 42" or "replaying FILE".
    std::string name;
};

// The beat train that the settings ask for, or why it cannot be had.
// Notices about the recording are reported on the way.
[[nodiscard]] std::variant<beat_train, std::string> beat_train_for(settings const& chosen);
