// SPDX-License-Identifier: MIT
#include "heart/beat_recorder.hpp"

#include "base/messages.hpp"
#include "base/named_file.hpp"
#include "heart/rr_interval.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

result<beat_recorder> beat_recorder::open(std::string const& path)
{
    bool made = false;
    auto const opened = open_named_to_append(path, &made);
    if (!opened)
        return failure{opened.why()};
    return beat_recorder(*opened, path, made);
}

result<> beat_recorder::begin(std::string const& source)
{
    std::time_t const now = std::time(nullptr);
    char started[32];
    std::tm utc{};
    std::ignore =
        std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
    if (int const error = append_whole_line(fd_, "# RR intervals in ms from " + source
                                                     + ", started " + started + "\n");
        error != 0)
        return failure{path_ + ": " + std::strerror(error)};
    begun_ = true;
    return done();
}

beat_recorder::beat_recorder(beat_recorder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), made_(other.made_),
      begun_(other.begun_), lost_(other.lost_)
{
}

beat_recorder::~beat_recorder()
{
    if (fd_ < 0)
        return;
    if (made_ && !begun_)
        remove_named(path_, fd_);
    close(fd_);
}

void beat_recorder::record(double interval_ms)
{
    // What --replay would skip is never written; the source counts it.
    if (!begun_ || !rr_interval::plausible_ms(interval_ms))
        return;
    int const error =
        append_whole_line(fd_, std::to_string(rr_interval::rounded_ms(interval_ms)) + "\n");
    // Such changes are few and are never left out for the rate of notices.
    if (error != 0 && lost_++ == 0)
        report(path_ + ": a beat could not be recorded (" + std::strerror(error)
               + "); the beats lost are counted until it can be again");
    if (error == 0 && lost_ > 0)
        report(path_ + ": recording again after "
               + counted(std::exchange(lost_, 0), "beat", "beats") + " lost");
}
