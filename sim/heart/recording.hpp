// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "heart/beat_train.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A recorded beat train, played from the start again once it ends.
class recording {
public:
    // What a recording may hold at most: over four weeks of beats at 72 bpm
    // (some 3.6 MB a week), and few enough steps to keep in memory.
    static constexpr std::size_t largest_bytes = std::size_t{16} * 1024 * 1024;

    // Reads a text file of RR intervals, its lines as interval_lines reads
    // them, each interval a beat. Values that all lie below 10 are seconds.
    // Intervals that no heart gives (outside 273 to 2000 ms) are the
    // sensor's artefacts and are skipped. Only a regular file of at most
    // `largest_bytes` is read, looked at before it is opened, so that no
    // FIFO or device is. What hb_sim's recorder marks is
    // played as it was: a gap as a gap, a refused interval as its time
    // without a beat, a stop until the next start as a gap. Gives why not,
    // naming the file and line, if it cannot.
    [[nodiscard]] static result<recording> load(std::string const& path,
                                                std::optional<std::size_t> column = {});

    [[nodiscard]] train_step next_step();
    // How many intervals were skipped as artefacts.
    [[nodiscard]] std::size_t artefacts() const { return artefacts_; }
    // Whether the file gives the intervals in seconds.
    [[nodiscard]] bool in_seconds() const { return in_seconds_; }

private:
    std::vector<train_step> steps_;
    std::size_t next_ = 0;
    std::size_t artefacts_ = 0;
    bool in_seconds_ = false;
};

// The beats of a recording, or why it cannot be played. Skipped artefacts
// are reported on the way.
[[nodiscard]] result<beat_train> replayed_beats(std::string const& path,
                                                std::optional<std::size_t> column);
