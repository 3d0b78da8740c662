// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/heart.hpp"
#include "heart/interval_lines.hpp"
#include "heart/rr_interval.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

// A live beat source: RR intervals as a stream or a growing file gives them,
// one a line, in the format of a recording. The reading is the rate of the
// latest beat as it arrived; before the first, after a stream has ended, or
// when no beat came for a while, there is none. Only the line being read is
// kept, so an endless stream takes no more memory than a short one. A pipe,
// FIFO or terminal is waited on; a regular file is looked at a few times a
// second, like tail -F: it may grow, be truncated or be replaced.
class followed_stream : public heart, public live_source {
public:
    // How long a beat stays the reading when no other comes.
    static constexpr double beat_lasts_s = 5;

    // Opens the file, "-" for standard input, or says why not. Each beat
    // taken goes to `recorder`, if there is one.
    [[nodiscard]] static result<std::unique_ptr<followed_stream>>
    open(std::string const& path, std::optional<std::size_t> column, notices& log,
         std::optional<beat_recorder> recorder);
    ~followed_stream() override;

    void advance_to(double elapsed_s) override;
    [[nodiscard]] std::optional<double> reading_at(double elapsed_s) override;
    [[nodiscard]] int descriptor() const override { return regular_ || gone_ ? -1 : fd_; }
    void take_input(double elapsed_s) override;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;

private:
    followed_stream(std::string path, std::optional<std::size_t> column, notices& log,
                    std::optional<beat_recorder> recorder);
    void read_available(double elapsed_s);
    void take_line(double elapsed_s);
    void look_at_file();

    std::string path_;
    std::string name_;
    notices& log_;
    interval_lines lines_;
    rr_interval::skipped implausible_;
    std::optional<beat_recorder> recorder_;
    int fd_ = -1;
    bool regular_ = false;
    bool gone_ = false;
    clock::time_point next_look_{};
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    std::string partial_;
    bool overlong_ = false;
    std::optional<double> latest_bpm_;
    double latest_at_s_ = 0;
};
