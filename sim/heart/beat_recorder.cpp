// SPDX-License-Identifier: MIT
#include "heart/beat_recorder.hpp"

#include "heart/rr_interval.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool write_whole(int fd, std::string const& line)
{
    return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

} // namespace

result<beat_recorder> beat_recorder::open(std::string const& path, std::string const& source)
{
    int const fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return failure{path + ": " + std::strerror(errno)};
    std::time_t const now = std::time(nullptr);
    char started[32];
    std::tm utc{};
    std::ignore =
        std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
    if (!write_whole(fd, "# RR intervals in ms from " + source + ", started " + started + "\n")) {
        int const error = errno;
        close(fd);
        return failure{path + ": " + std::strerror(error)};
    }
    return beat_recorder(fd, path);
}

beat_recorder::beat_recorder(beat_recorder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_))
{
}

beat_recorder::~beat_recorder()
{
    if (fd_ >= 0)
        close(fd_);
}

void beat_recorder::record(double interval_ms, notices& log)
{
    // What --replay would skip is never written; the source counts it.
    if (!rr_interval::plausible_ms(interval_ms))
        return;
    if (!write_whole(fd_, std::to_string(rr_interval::rounded_ms(interval_ms)) + "\n"))
        log.tell(path_ + ": a beat could not be recorded: " + std::strerror(errno));
}
