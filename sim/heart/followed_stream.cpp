// SPDX-License-Identifier: MIT
#include "heart/followed_stream.hpp"

#include "base/messages.hpp"
#include "heart/rr_interval.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A regular file is looked at this often for what was added.
constexpr auto file_look_every = std::chrono::milliseconds(200);
// A longer line is not an interval; what comes of it until its end is
// dropped, so that a stream without line feeds cannot grow the service.
constexpr std::size_t longest_line = 4096;
constexpr int reads_a_turn = 16;

} // namespace

followed_stream::followed_stream(std::string path, std::optional<std::size_t> column, notices& log,
                                 std::optional<beat_recorder> recorder)
    : path_(std::move(path)), name_(path_ == "-" ? "standard input" : path_), log_(log),
      lines_(name_, column),
      implausible_(name_, "interval", "intervals", rr_interval::kept_range()),
      recorder_(std::move(recorder))
{
}

followed_stream::~followed_stream()
{
    if (fd_ > STDERR_FILENO)
        close(fd_);
}

result<std::unique_ptr<followed_stream>>
followed_stream::open(std::string const& path, std::optional<std::size_t> column, notices& log,
                      std::optional<beat_recorder> recorder)
{
    std::unique_ptr<followed_stream> followed(
        new followed_stream(path, column, log, std::move(recorder)));
    // A FIFO opened without waiting has no writer yet, which is not an end.
    followed->fd_ =
        path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (followed->fd_ < 0 || fstat(followed->fd_, &status) != 0)
        return failure{followed->name_ + ": " + std::strerror(errno)};
    if (path == "-")
        std::ignore = fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    followed->regular_ = S_ISREG(status.st_mode);
    followed->device_ = status.st_dev;
    followed->inode_ = status.st_ino;
    // Only what is added from now on is live.
    if (followed->regular_)
        followed->offset_ = lseek(followed->fd_, 0, SEEK_END);
    return followed;
}

void followed_stream::advance_to(double elapsed_s)
{
    implausible_.tell(log_);
    // On every turn of the loop too.
    if (regular_ && !gone_) {
        next_look_ = clock::now() + file_look_every;
        look_at_file();
        read_available(elapsed_s);
    }
}

std::optional<double> followed_stream::reading_at(double elapsed_s)
{
    if (gone_ || !latest_bpm_ || elapsed_s - latest_at_s_ > beat_lasts_s)
        return std::nullopt;
    return latest_bpm_;
}

void followed_stream::take_input(double elapsed_s)
{
    read_available(elapsed_s);
}

std::optional<live_source::clock::time_point> followed_stream::next_deadline() const
{
    if (!regular_ || gone_)
        return std::nullopt;
    return next_look_;
}

// A file that was truncated is read again from its start; one that was
// replaced is opened anew.
void followed_stream::look_at_file()
{
    struct stat status {};
    if (stat(path_.c_str(), &status) == 0
        && (status.st_dev != device_ || status.st_ino != inode_)) {
        int const reopened = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reopened >= 0) {
            close(std::exchange(fd_, reopened));
            device_ = status.st_dev;
            inode_ = status.st_ino;
            offset_ = 0;
            partial_.clear();
            log_.tell(name_ + ": replaced, read from its start");
        }
        return;
    }
    if (fstat(fd_, &status) == 0 && status.st_size < offset_) {
        offset_ = lseek(fd_, 0, SEEK_SET);
        partial_.clear();
        log_.tell(name_ + ": truncated, read from its start");
    }
}

void followed_stream::read_available(double elapsed_s)
{
    std::array<char, 4096> bytes{};
    // A source that never runs dry waits for the next turn, so that the
    // service answers between its reads.
    for (int read_now = 0; read_now < reads_a_turn; ++read_now) {
        ssize_t const got = read(fd_, bytes.data(), bytes.size());
        if (got < 0)
            return;
        if (got == 0) {
            // The end of a regular file is where it has grown to so far.
            if (!regular_) {
                gone_ = true;
                // Told once, and never left out for the rate of notices.
                report(name_ + ": the stream ended; no reading until hb_sim is started again");
            }
            return;
        }
        offset_ += got;
        for (char const byte : std::string_view(bytes.data(), static_cast<std::size_t>(got))) {
            if (byte == '\n') {
                take_line(elapsed_s);
                continue;
            }
            if (partial_.size() < longest_line)
                partial_ += byte;
            else
                overlong_ = true;
        }
    }
}

void followed_stream::take_line(double elapsed_s)
{
    std::string const line = std::exchange(partial_, {});
    if (std::exchange(overlong_, false)) {
        log_.tell(name_ + ": a line longer than " + std::to_string(longest_line)
                  + " bytes is not an RR interval");
        return;
    }
    auto const value = lines_.take(line);
    if (!value) {
        log_.tell(value.why());
        return;
    }
    if (!*value)
        return;
    double const ms = rr_interval::in_ms(**value, rr_interval::reads_as_seconds(**value));
    if (!rr_interval::plausible_ms(ms)) {
        implausible_.count(log_);
        return;
    }
    latest_bpm_ = 60000 / ms;
    latest_at_s_ = elapsed_s;
    if (recorder_)
        recorder_->record(ms, log_);
}
