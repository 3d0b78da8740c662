// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

// A recorded beat train, played from the start again once it ends.
class recording {
public:
    // Reads a text file of RR intervals in milliseconds, one a line (whole
    // or decimal); blank lines and lines starting with '#' are skipped, and
    // so are intervals outside 273 to 2000 ms (220 to 30 bpm), the sensor's
    // artefacts. Gives why not, naming the file and line, if it cannot.
    [[nodiscard]] static std::variant<recording, std::string> load(std::string const& path);

    [[nodiscard]] double next_interval_ms();
    // How many intervals were skipped as artefacts.
    [[nodiscard]] std::size_t artefacts() const { return artefacts_; }

private:
    std::vector<double> intervals_ms_;
    std::size_t next_ = 0;
    std::size_t artefacts_ = 0;
};
