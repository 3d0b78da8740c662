// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <string>

// Writes every beat of a live source to a file, in the format that --replay
// reads: a comment line naming the source and the start time, then one RR
// interval in milliseconds a line, rounded, each line written as it comes;
// an interval that no heart gives is never written. A file that cannot
// take a line, such as one on a full disk, loses it whole, with a notice
// that says why and then counts the losses; the service never waits for it.
//
// Nothing is written before serving begins: a start that fails leaves no
// trace, and a file that the start made is removed again.
class beat_recorder {
public:
    // Opens the file for appending, writing nothing yet.
    [[nodiscard]] static result<beat_recorder> open(std::string const& path);
    beat_recorder(beat_recorder&& other) noexcept;
    beat_recorder& operator=(beat_recorder&&) = delete;
    beat_recorder(beat_recorder const&) = delete;
    beat_recorder& operator=(beat_recorder const&) = delete;
    ~beat_recorder();

    // Writes the comment line, once serving has begun.
    [[nodiscard]] result<> begin(std::string const& source);
    void record(double interval_ms);

private:
    beat_recorder(int fd, std::string path, bool made)
        : fd_(fd), path_(std::move(path)), made_(made)
    {
    }

    int fd_;
    std::string path_;
    // Whether opening it made the file, and whether serving has begun.
    bool made_;
    bool begun_ = false;
    // Beats lost since the file last took one.
    std::size_t lost_ = 0;
};
