// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Writes a live session to a file, in the format that --replay reads: a
// comment line naming the source and the start time, then one RR interval
// in milliseconds a line, rounded, each line written as it comes. What else
// happened is written in comment lines, which readers of one interval a
// line skip (hb_sim(1) has their grammar):
//   # source sensor AA:BB:CC:DD:EE:FF (Polar H10)   the source, once known
//   # clock 2027-01-04T12:00:00.000Z   the beat above ended at that time
//   # refused 9000                      an interval no heart gives, in ms
//   # gap 2027-01-04T12:00:00.000Z 12.5 silent
//                     no beat from the end of the beat above, at that time,
//                     for that many seconds, to the start of the beat below
//   # stopped 2027-01-04T12:30:00.000Z the service stopped
// A file that cannot take a line, such as one on a full disk, loses it
// whole, with a notice that says why and then counts the beats lost; the
// service never waits for it.
//
// Nothing is written before serving begins: a start that fails leaves no
// trace, and a file that the start made is removed again.
class beat_recorder {
public:
    using wall_clock = std::chrono::system_clock;
    // How often a clock line is written among the beats, at most.
    static constexpr double clock_every_s = 300;

    // Opens the file for appending, writing nothing yet.
    [[nodiscard]] static result<beat_recorder> open(std::string const& path);
    beat_recorder(beat_recorder&& other) noexcept;
    beat_recorder& operator=(beat_recorder&&) = delete;
    beat_recorder(beat_recorder const&) = delete;
    beat_recorder& operator=(beat_recorder const&) = delete;
    ~beat_recorder();

    // Writes the comment line, once serving has begun; the times given
    // later are seconds after `began`.
    [[nodiscard]] result<> begin(std::string const& source,
                                 wall_clock::time_point began = wall_clock::now());
    // A beat that ended at `at_s`.
    void record(double interval_ms, double at_s = 0);
    void record_refused(double value_ms);
    void record_gap(double from_s, double until_s, std::string_view cause);
    void record_source(std::string const& words);
    void record_stop(double at_s);

private:
    beat_recorder(int fd, std::string path, bool made)
        : fd_(fd), path_(std::move(path)), made_(made)
    {
    }
    void write(std::string const& line, bool beat);
    [[nodiscard]] std::string utc(double at_s) const;

    int fd_;
    std::string path_;
    // Whether opening it made the file, and whether serving has begun.
    bool made_;
    bool begun_ = false;
    wall_clock::time_point began_{};
    // When a clock line was last written, none since the last gap.
    std::optional<double> clock_at_s_;
    // Beats lost since the file last took one.
    std::size_t lost_ = 0;
};
