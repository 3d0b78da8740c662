// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/heart.hpp"
#include "heart/opened_source.hpp"
#include "settings.hpp"

#include <memory>
#include <span>
#include <string>
#include <vector>

// The sources, a row each: the option that chooses one (none for the model,
// the source when no other is given), what else it takes, and how it is
// opened. A live source's beats go to the recorder, if there is one. What a
// row does not say it takes, it does not.
struct source_row {
    char const* option = nullptr;
    bool (*given)(settings const& chosen) = nullptr;
    bool takes_column = false;
    bool takes_record = false;
    bool takes_step = false;
    // --bpm and --seed.
    bool takes_model = false;
    // Whether a failure to open it may pass by itself (a bus not up yet),
    // rather than be a file of the user's that cannot be used.
    bool may_pass = false;
    result<opened_source> (*open)(settings const& chosen, notices& log,
                                  beat_recorder* recorder) = nullptr;
};

[[nodiscard]] std::span<source_row const> source_rows();
// The row of the source that the settings choose.
[[nodiscard]] source_row const& chosen_source(settings const& chosen);
// What the table allows of the options given with the sources given;
// `bpm_given` says whether --bpm was.
[[nodiscard]] result<> check_sources(settings const& chosen, bool bpm_given);
