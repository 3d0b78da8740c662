// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

// Where the heart's beats come from, as each beat source gives them: the
// intervals in turn, and what the serving line calls the source, so that a
// run can be repeated.
struct beat_train {
    std::function<double()> next_interval_ms;
    // "seed 42" or "replaying FILE".
    std::string name;
};
