// SPDX-License-Identifier: MIT
#pragma once

#include "heart/reading.hpp"

#include <functional>
#include <string>

// One step of a beat train: a beat of its interval, or, in a recording,
// time in which no beat came: an interval refused as no heart's (the
// reading stays as it was) or a gap (the reading is `during` until the
// next beat).
struct train_step {
    enum class kind { beat, refused, gap };
    double ms = 0;
    kind what = kind::beat;
    reading::state during = reading::state::silent;
};

// Where the heart's beats come from, as each beat source gives them: the
// steps in turn, and what the serving line calls the source, so that a run
// can be repeated.
struct beat_train {
    std::function<train_step()> next_step;
    // "seed 42" or "replaying FILE".
    std::string name;
};
