// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/beat_entry.hpp"
#include "heart/beat_recorder.hpp"
#include "heart/heart.hpp"
#include "heart/interval_lines.hpp"
#include "heart/rr_interval.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

// A live beat source: RR intervals as a stream, a FIFO or a growing file
// gives them, one or more a line, in the format of a recording. The reading
// is the rate of the latest beat as it arrived; before the first, or when
// no beat came for a while, there is none. Only the line being read is
// kept, so an endless stream takes no more memory than a short one.
//
// Each kind of source ends in its own way: standard input or a pipe ends
// the service when it ends; a FIFO takes one writer after another and never
// ends; a regular file is followed like tail -F, waited for while it is not
// there, read again from its start once truncated or replaced. A file's
// changes are waited for with inotify, on its directory and on the file
// itself; where no watch can be had, it is looked at on a timer.
class followed_stream : public heart, public live_source {
public:
    // How long a beat stays the reading when no other comes.
    static constexpr double beat_lasts_s = 5;

    // Opens the file, "-" for standard input, or says why not: a directory,
    // a socket or a device other than a terminal is no stream of beats. A
    // file that is not there yet is waited for. Each beat taken goes to
    // `recorder`, if there is one, which must outlive the stream.
    [[nodiscard]] static result<std::unique_ptr<followed_stream>>
    open(std::string const& path, std::optional<std::size_t> column, notices& log,
         beat_recorder* recorder);
    followed_stream(followed_stream const&) = delete;
    followed_stream& operator=(followed_stream const&) = delete;
    ~followed_stream() override;

    void advance_to(double elapsed_s) override;
    [[nodiscard]] reading reading_at(double elapsed_s) override;
    void listen(beat_listener& listener) override { entry_.listen(listener); }
    [[nodiscard]] std::optional<double> next_change_s() const override;
    void finish(double elapsed_s) override { entry_.finish(elapsed_s); }
    [[nodiscard]] int descriptor() const override;
    void read_input(double elapsed_s) override;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;
    [[nodiscard]] bool ended() const override { return state_ == state::ended; }

private:
    enum class kind {
        // Standard input or a pipe: its end is the end of the service.
        stream,
        // A named FIFO, whose writers come and go: a write end of its own
        // keeps it from ever ending.
        channel,
        // A regular file.
        file,
    };
    enum class state { waiting, reading, ended };

    followed_stream(std::string const& path, std::optional<std::size_t> column, notices& log,
                    beat_recorder* recorder);
    [[nodiscard]] result<> adopt(int fd, bool from_start);
    void pass_over_what_it_holds();
    void watch_file_changes();
    void watch_opened_file();
    [[nodiscard]] bool file_changed();
    void look_at_file();
    void restart_lines();
    void read_slice(double elapsed_s);
    void reopen_channel();
    void end(std::string const& why);
    void apply_bytes(std::string_view bytes, double elapsed_s);
    [[nodiscard]] std::size_t apply_lines(std::string_view bytes, double elapsed_s);
    void keep_partial(std::string_view bytes);
    void apply_line(std::string_view line, double elapsed_s);
    // A value in the file's own unit.
    void apply_value(double value, double elapsed_s);
    void apply_interval(double ms, double elapsed_s);
    // Of plain lines, the intervals that count for the variability.
    void apply_tail_of(std::string_view plain_lines);

    std::string path_;
    std::string name_;
    // Why the file at the path was last refused, until one is taken.
    std::string refusal_told_;
    std::optional<std::size_t> column_;
    notices& log_;
    // Whoever owns the file sets the pace of its changes.
    change_notices changes_;
    interval_lines lines_;
    rr_interval::skipped implausible_;

    kind kind_ = kind::file;
    state state_ = state::waiting;
    int fd_ = -1;
    // A FIFO's write end of hb_sim's own, -1 if it could not be had: then
    // the FIFO is opened anew after each writer.
    int holder_ = -1;
    // The inotify instance that watches a regular file, -1 without one, and
    // its watches on the file's directory and on the file that is open.
    int watch_ = -1;
    int directory_watch_ = -1;
    int file_watch_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    // Whether the last read filled the buffer, so that more may wait.
    bool more_ = false;
    clock::time_point next_look_{};

    std::array<char, 65536> buffer_{};
    std::string partial_;
    bool overlong_ = false;
    // The latest beat's interval, the rate being worked out only when asked.
    std::optional<double> latest_ms_;
    double latest_at_s_ = 0;
    beat_entry entry_;
};
