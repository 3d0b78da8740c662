// SPDX-License-Identifier: MIT
#pragma once

#include "beat_train.hpp"
#include "result.hpp"

#include <cstddef>
#include <string>
#include <vector>

// A recorded beat train, played from the start again once it ends.
class recording {
public:
    // Reads a text file of RR intervals in milliseconds, one a line (whole
    // or decimal); blank lines and lines starting with '#' are skipped, and
    // so are intervals outside 273 to 2000 ms (220 to 30 bpm), the sensor's
    // artefacts. Gives why not, naming the file and line, if it cannot.
    [[nodiscard]] static result<recording> load(std::string const& path);

    [[nodiscard]] double next_interval_ms();
    // The shortest and longest interval played; others are artefacts.
    static constexpr double shortest_ms = 273;
    static constexpr double longest_ms = 2000;
    // Those bounds in words: "273 to 2000 ms".
    [[nodiscard]] static std::string kept_range();
    // How many intervals were skipped as artefacts.
    [[nodiscard]] std::size_t artefacts() const { return artefacts_; }

private:
    std::vector<double> intervals_ms_;
    std::size_t next_ = 0;
    std::size_t artefacts_ = 0;
};

// The beats of a recording, or why it cannot be played. Skipped artefacts
// are reported on the way.
[[nodiscard]] result<beat_train> replayed_beats(std::string const& path);
