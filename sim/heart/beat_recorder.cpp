// SPDX-License-Identifier: MIT
#include "heart/beat_recorder.hpp"

#include "base/messages.hpp"
#include "base/named_file.hpp"
#include "heart/rr_interval.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

// "2027-01-04T12:00:00.000Z"; to the second where `millis` is false.
std::string utc_text(beat_recorder::wall_clock::time_point at, bool millis)
{
    auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    // Rounded down, not towards zero, so that the milliseconds left are never negative: 1 ms
    // before the epoch is second -1 and 999 ms.
    std::time_t const seconds =
        static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
    auto const ms = since.count() - static_cast<long long>(seconds) * 1000;
    std::tm utc{};
    std::array<char, 32> text{};
    std::ignore =
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", gmtime_r(&seconds, &utc));
    std::string written(text.data());
    if (millis) {
        std::array<char, 24> fraction{};
        std::ignore = std::snprintf(fraction.data(), fraction.size(), ".%03lld", ms);
        written += fraction.data();
    }
    return written + "Z";
}

} // namespace

result<beat_recorder> beat_recorder::open(std::string const& path)
{
    bool made = false;
    auto const opened = open_named_to_append(path, &made);
    if (!opened)
        return opened.failed();
    return beat_recorder(*opened, path, made);
}

result<> beat_recorder::begin(std::string const& source, wall_clock::time_point began)
{
    // The line bears the time of this call, not `began`, which is kept as the base of the later
    // times. If it cannot be written, `begun_` stays false: the record functions then write
    // nothing, and a file that opening made is removed at the end.
    if (int const error =
            append_whole_line(fd_, "# RR intervals in ms from " + source + ", started "
                                       + utc_text(wall_clock::now(), false) + "\n");
        error != 0)
        return failure{path_ + ": " + std::strerror(error)};
    began_ = began;
    begun_ = true;
    return done();
}

// The -1 left in `other` makes its destructor return at once, so that the file is closed, and
// perhaps removed, by the new owner alone.
beat_recorder::beat_recorder(beat_recorder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), made_(other.made_),
      begun_(other.begun_), began_(other.began_), clock_at_s_(other.clock_at_s_), lost_(other.lost_)
{
}

beat_recorder::~beat_recorder()
{
    if (fd_ < 0)
        return;
    // Removed before the descriptor is closed, since remove_named() is given it as well as the
    // path.
    if (made_ && !begun_)
        remove_named(path_, fd_);
    close(fd_);
}

std::string beat_recorder::utc(double at_s) const
{
    return utc_text(
        began_
            + std::chrono::duration_cast<wall_clock::duration>(std::chrono::duration<double>(at_s)),
        true);
}

void beat_recorder::record(double interval_ms, double at_s)
{
    // What --replay would skip is never written as a beat.
    if (!begun_)
        return;
    // A caller that has not checked the interval still gets a comment line here, not a beat.
    if (!rr_interval::plausible_ms(interval_ms))
        return record_refused(interval_ms);
    write(std::to_string(rr_interval::rounded_ms(interval_ms)) + "\n", true);
    // After the first beat, and after each gap, the clock, and then every
    // few minutes.
    if (!clock_at_s_ || at_s - *clock_at_s_ >= clock_every_s) {
        // Kept whether or not the line gets written, so a clock line that is lost is not tried
        // again with the next beat. After one at 0 s, a beat at 299 s writes none and one at 300 s
        // does.
        clock_at_s_ = at_s;
        write("# clock " + utc(at_s) + "\n", false);
    }
}

void beat_recorder::record_refused(double value_ms)
{
    if (begun_)
        write("# refused " + std::to_string(rr_interval::rounded_ms(value_ms)) + "\n", false);
}

void beat_recorder::record_gap(double from_s, double until_s, std::string_view cause)
{
    if (!begun_)
        return;
    std::array<char, 32> seconds{};
    std::ignore = std::snprintf(seconds.data(), seconds.size(), "%.1f", until_s - from_s);
    // The time is that of the gap's start, and its length has one decimal: from 10 s until 22.5 s
    // gives "12.5".
    write("# gap " + utc(from_s) + " " + seconds.data() + " " + std::string(cause) + "\n", false);
    // Intervals alone cannot place the beats after a gap, so the next beat must write a clock line
    // again.
    clock_at_s_.reset();
}

void beat_recorder::record_source(std::string const& words)
{
    if (begun_)
        write("# source " + words + "\n", false);
}

void beat_recorder::record_stop(double at_s)
{
    if (begun_)
        write("# stopped " + utc(at_s) + "\n", false);
}

void beat_recorder::write(std::string const& line, bool beat)
{
    int const error = append_whole_line(fd_, line);
    // A comment line that fails is lost without a notice and leaves the count of lost beats as it
    // was.
    if (!beat)
        return;
    // Such changes are few and are never left out for the rate of notices.
    if (error != 0 && lost_++ == 0)
        report(path_ + ": a beat could not be recorded (" + std::strerror(error)
               + "); the beats lost are counted until it can be again");
    // The count goes back to zero here, so that a later failure is told anew. Three beats lost in
    // a row give one notice with the reason at the first, and one with the count when the fourth
    // is written.
    if (error == 0 && lost_ > 0)
        report(path_ + ": recording again after "
               + counted(std::exchange(lost_, 0), "beat", "beats") + " lost");
}
