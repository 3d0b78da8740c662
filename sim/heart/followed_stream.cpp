// SPDX-License-Identifier: MIT
#include "heart/followed_stream.hpp"

#include "heart/plain_lines.hpp"
#include "heart/recording_marks.hpp"

#include "base/messages.hpp"
#include "base/named_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A regular file that cannot be watched is looked at this often for what
// was added; any file is read again at once while it has more.
constexpr auto file_look_every = std::chrono::milliseconds(200);
// Changes to the name in its directory: appearing, replaced, deleted.
constexpr std::uint32_t name_changes = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// Changes to the file that is open: written to or truncated.
constexpr std::uint32_t content_changes = IN_MODIFY;
// A longer line is not an interval; what comes of it until its end is
// dropped, so that a stream without line feeds cannot grow the service.
constexpr std::size_t longest_line = 4096;

constexpr int open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// What a kind of file that cannot be followed is called, or nothing.
char const* unfollowable(mode_t mode, int fd)
{
    if (S_ISDIR(mode) || S_ISSOCK(mode))
        return kind_of_file(mode);
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISCHR(mode) && isatty(fd) == 0)
        return "a character device other than a terminal";
    return nullptr;
}

// Terminals and serial ports, by their devices' major numbers (the
// kernel's Documentation/admin-guide/devices.txt): virtual terminals and
// serial ports (4), pseudo-terminals' ends (136 to 143), USB modems (166),
// USB serial adapters (188), other serial ports (204) and Bluetooth's
// RFCOMM (216). Not /dev/tty nor /dev/ptmx (5), which opening would
// change.
bool terminal_device(dev_t device)
{
    unsigned const kind = major(device);
    return kind == 4 || (kind >= 136 && kind <= 143) || kind == 166 || kind == 188 || kind == 204
           || kind == 216;
}

// What a name that --follow is given cannot be, seen without opening it.
std::string follow_refusal(struct stat const& status)
{
    std::string why;
    if (S_ISDIR(status.st_mode) || S_ISSOCK(status.st_mode))
        why = kind_of_file(status.st_mode);
    else if (S_ISBLK(status.st_mode))
        why = "a block device";
    else if (S_ISCHR(status.st_mode) && !terminal_device(status.st_rdev))
        why = "a character device other than a terminal";
    if (!why.empty())
        why += "; --follow takes a file, a FIFO, a pipe or a terminal";
    return why;
}

// Whether a FIFO is a pipe without a name, such as /dev/fd/63 of a shell's
// <(tool), rather than a named FIFO.
bool unnamed_pipe(int fd)
{
    std::array<char, 64> target{};
    std::string const link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t const length = readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 && std::string_view(target.data(), length).starts_with("pipe:");
}

// The file's name as it still leads to it once a detached service has left
// its directory for /; as given where the directory cannot be told.
std::string lasting_path(std::string const& path)
{
    if (path == "-")
        return path;
    std::error_code error;
    auto const absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

} // namespace

followed_stream::followed_stream(std::string const& path, std::optional<std::size_t> column,
                                 notices& log, beat_recorder* recorder)
    : path_(lasting_path(path)), name_(path == "-" ? "standard input" : path), column_(column),
      log_(log), lines_(name_, column),
      implausible_(name_, "interval", "intervals", rr_interval::kept_range()),
      entry_(recorder, "quiet")
{
    partial_.reserve(longest_line);
}

followed_stream::~followed_stream()
{
    if (fd_ > STDERR_FILENO)
        close(fd_);
    if (holder_ >= 0)
        close(holder_);
    if (watch_ >= 0)
        close(watch_);
}

result<std::unique_ptr<followed_stream>> followed_stream::open(std::string const& path,
                                                               std::optional<std::size_t> column,
                                                               notices& log,
                                                               beat_recorder* recorder)
{
    std::unique_ptr<followed_stream> followed(new followed_stream(path, column, log, recorder));
    if (path == "-") {
        std::ignore = fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        if (auto adopted = followed->adopt(STDIN_FILENO, false); !adopted)
            return failure{adopted.why()};
        followed->watch_file_changes();
        return followed;
    }
    // A FIFO opened without waiting has no writer yet, which is not an end.
    int error = 0;
    auto const opened = open_named_to_read(path, open_flags, &error, follow_refusal);
    if (!opened && error == ENOENT) {
        report("waiting for " + path);
        followed->watch_file_changes();
        return followed;
    }
    if (!opened)
        return opened.failed();
    int const fd = *opened;
    if (auto adopted = followed->adopt(fd, false); !adopted) {
        close(fd);
        return failure{adopted.why()};
    }
    followed->watch_file_changes();
    return followed;
}

// Watches the name in its directory and the file that is open; without a
// watch, the file is looked at on a timer.
void followed_stream::watch_file_changes()
{
    if (kind_ != kind::file)
        return;
    next_look_ = clock::now() + file_look_every;
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0)
        return;
    // Standard input has no name to watch, only its file.
    auto const parent = std::filesystem::path(path_).parent_path();
    std::string const directory = parent.empty() ? std::string(".") : parent.string();
    directory_watch_ =
        path_ == "-" ? -1 : inotify_add_watch(watch_, directory.c_str(), name_changes);
    if (path_ != "-" && directory_watch_ < 0) {
        close(std::exchange(watch_, -1));
        return;
    }
    watch_opened_file();
    if (path_ == "-" && file_watch_ < 0) {
        close(std::exchange(watch_, -1));
        return;
    }
    next_look_ = clock::time_point::max();
}

// The file that is open is watched wherever it is, also where its name is
// a link to another directory.
void followed_stream::watch_opened_file()
{
    if (watch_ < 0 || fd_ < 0)
        return;
    if (file_watch_ >= 0)
        std::ignore = inotify_rm_watch(watch_, file_watch_);
    file_watch_ = inotify_add_watch(watch_, ("/proc/self/fd/" + std::to_string(fd_)).c_str(),
                                    content_changes);
}

// Takes the events that wait; true if any may concern the file. A
// directory that is gone can no longer be watched: the timer takes over.
bool followed_stream::file_changed()
{
    alignas(inotify_event) std::array<char, 4096> events{};
    std::string const name = std::filesystem::path(path_).filename().string();
    bool changed = false;
    bool directory_gone = false;
    ssize_t got = 0;
    while ((got = read(watch_, events.data(), events.size())) > 0) {
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::memcpy(&event, events.data() + at, sizeof event);
            char const* named = events.data() + at + sizeof event;
            directory_gone =
                directory_gone || (event.wd == directory_watch_ && (event.mask & IN_IGNORED) != 0);
            changed = changed || event.wd == file_watch_ || (event.mask & IN_Q_OVERFLOW) != 0
                      || (event.len > 0 && name == named);
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (directory_gone) {
        close(std::exchange(watch_, -1));
        file_watch_ = -1;
    }
    return changed || directory_gone;
}

// Takes the opened source as its kind asks. Of a regular file, only what
// is added from now on is live, unless it is new.
result<> followed_stream::adopt(int fd, bool from_start)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return failure{name_ + ": " + std::strerror(errno)};
    if (char const* what = unfollowable(status.st_mode, fd);
        what != nullptr && !(S_ISSOCK(status.st_mode) && path_ == "-"))
        return failure{name_ + ": is " + what
                       + "; --follow takes a file, a FIFO, a pipe or a terminal"};
    fd_ = fd;
    state_ = state::reading;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    offset_ = 0;
    if (S_ISREG(status.st_mode)) {
        kind_ = kind::file;
        if (!from_start)
            pass_over_what_it_holds();
    } else if (S_ISFIFO(status.st_mode) && path_ != "-" && !unnamed_pipe(fd)) {
        kind_ = kind::channel;
        // The same FIFO, not whatever its name leads to by now; opening the
        // write end does not wait, since hb_sim reads.
        holder_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                         O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
        kind_ = kind::stream;
    }
    return done();
}

// What the file held before serving began is not live, but its lines are
// counted, so that notices name the file's own line, and its first line
// may be the header. A last line without its end is read once it has one.
void followed_stream::pass_over_what_it_holds()
{
    std::size_t lines = 0;
    off_t at = 0;
    off_t line_start = 0;
    std::string first;
    ssize_t got = 0;
    while ((got = pread(fd_, buffer_.data(), buffer_.size(), at)) > 0) {
        std::string_view bytes(buffer_.data(), static_cast<std::size_t>(got));
        for (std::size_t next = 0; next < bytes.size();) {
            auto const newline = bytes.find('\n', next);
            if (lines == 0 && first.size() < longest_line)
                first.append(bytes.substr(next, newline - next).substr(0, longest_line));
            if (newline == std::string_view::npos)
                break;
            ++lines;
            line_start = at + static_cast<off_t>(newline) + 1;
            next = newline + 1;
        }
        at += got;
    }
    if (lines > 0) {
        std::ignore = lines_.values_of(first);
        lines_.pass_over(lines - 1);
    }
    offset_ = lseek(fd_, line_start, SEEK_SET);
}

void followed_stream::advance_to(double elapsed_s)
{
    implausible_.tell(log_);
    changes_.tell_held();
    if (kind_ != kind::file || state_ == state::ended || clock::now() < next_look_)
        return;
    if (path_ != "-")
        look_at_file();
    more_ = false;
    if (state_ == state::reading)
        read_slice(elapsed_s);
    auto const idle = watch_ >= 0 ? clock::time_point::max() : clock::now() + file_look_every;
    next_look_ = more_ ? clock::now() : idle;
}

std::optional<double> followed_stream::next_change_s() const
{
    if (!latest_ms_ || state_ == state::ended)
        return std::nullopt;
    return latest_at_s_ + beat_lasts_s;
}

reading followed_stream::reading_at(double elapsed_s)
{
    reading now;
    now.rr_ms = latest_ms_;
    now.rmssd_ms = entry_.rmssd_ms();
    if (latest_ms_)
        now.age_s = elapsed_s - latest_at_s_;
    if (state_ == state::ended)
        now.now = reading::state::ended;
    else if (kind_ == kind::file && state_ == state::waiting)
        now.now = reading::state::away;
    else if (!latest_ms_)
        now.now = reading::state::waiting;
    else if (*now.age_s > beat_lasts_s)
        now.now = reading::state::silent;
    else
        now.bpm = 60000 / *latest_ms_;
    if (now.bpm)
        now.now = reading::state::measuring;
    return now;
}

int followed_stream::descriptor() const
{
    if (kind_ == kind::file)
        return watch_;
    return state_ != state::reading ? -1 : fd_;
}

// A change to a file is taken on the loop's next turn, by advance_to().
void followed_stream::read_input(double elapsed_s)
{
    if (kind_ == kind::file) {
        if (file_changed())
            next_look_ = clock::now();
    } else if (state_ == state::reading) {
        read_slice(elapsed_s);
    }
}

std::optional<live_source::clock::time_point> followed_stream::next_deadline() const
{
    auto due = changes_.next_deadline();
    if (kind_ == kind::file && state_ != state::ended && next_look_ != clock::time_point::max())
        due = due ? std::min(*due, next_look_) : next_look_;
    return due;
}

// A file that appears is read from its start, as is one that was truncated
// or replaced; one that was deleted is waited for again.
void followed_stream::look_at_file()
{
    struct stat status {};
    if (stat(path_.c_str(), &status) != 0) {
        if (state_ == state::reading && errno == ENOENT) {
            close(std::exchange(fd_, -1));
            state_ = state::waiting;
            entry_.tell_cause("away");
            changes_.tell(name_ + ": deleted", "; waiting for it");
        }
        return;
    }
    if (state_ == state::waiting || status.st_dev != device_ || status.st_ino != inode_) {
        auto const reopened = open_named_to_read(path_, open_flags, nullptr, follow_refusal);
        if (!reopened) {
            // Told once for each refusal, as a link that another user put
            // in place of the file: it is not followed, and why.
            if (reopened.why() != refusal_told_)
                changes_.tell(reopened.why(), state_ == state::reading ? "" : "; not followed");
            refusal_told_ = reopened.why();
            return;
        }
        refusal_told_.clear();
        int const opened = *reopened;
        bool const appeared = state_ == state::waiting;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (auto adopted = adopt(opened, true); !adopted) {
            close(opened);
            state_ = state::waiting;
            log_.tell(adopted.why());
            return;
        }
        restart_lines();
        watch_opened_file();
        changes_.tell(name_ + (appeared ? ": there" : ": replaced"), ", read from its start");
        return;
    }
    if (fstat(fd_, &status) == 0 && status.st_size < offset_) {
        offset_ = lseek(fd_, 0, SEEK_SET);
        restart_lines();
        changes_.tell(name_ + ": truncated", ", read from its start");
    }
}

void followed_stream::restart_lines()
{
    lines_ = interval_lines(name_, column_);
    partial_.clear();
    overlong_ = false;
}

// One read a turn, so that a source that never runs dry cannot hold up the
// service; a file that has more is read again at once.
void followed_stream::read_slice(double elapsed_s)
{
    ssize_t const got = read(fd_, buffer_.data(), buffer_.size());
    more_ = got == static_cast<ssize_t>(buffer_.size());
    if (got < 0) {
        if (errno != EAGAIN && errno != EINTR && kind_ == kind::stream)
            end(std::string(" (") + std::strerror(errno) + ")");
        return;
    }
    if (got == 0) {
        // The end of a regular file is where it has grown to so far.
        if (kind_ == kind::stream)
            end("");
        else if (kind_ == kind::channel)
            reopen_channel();
        return;
    }
    offset_ += got;
    apply_bytes(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), elapsed_s);
}

// A FIFO whose write end hb_sim could not hold is opened anew after each
// writer, so that the next one is read.
void followed_stream::reopen_channel()
{
    auto const reopened = open_named_to_read(path_, open_flags, nullptr, follow_refusal);
    close(std::exchange(fd_, reopened ? *reopened : -1));
}

// Told once, and never left out for the rate of notices.
void followed_stream::end(std::string const& why)
{
    state_ = state::ended;
    report((path_ == "-" ? std::string("the stream on standard input") : "the stream " + name_)
           + " ended" + why);
}

// Parsed in place, in one pass over what was read.
void followed_stream::apply_bytes(std::string_view bytes, double elapsed_s)
{
    if (!partial_.empty() || overlong_) {
        auto const newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            keep_partial(bytes);
            return;
        }
        keep_partial(bytes.substr(0, newline));
        apply_line(partial_, elapsed_s);
        partial_.clear();
        bytes.remove_prefix(newline + 1);
    }
    bytes.remove_prefix(apply_lines(bytes, elapsed_s));
    keep_partial(bytes);
}

// Takes the whole lines that `bytes` starts with; returns how many bytes
// they took. A line of plausible whole milliseconds alone, as nearly every
// line of a stream is, is only counted as it is scanned, the last of a run
// of them being the reading; any other line, and every line while a
// recording is kept, is taken on its own. Runs of them are checked a chunk
// at a time, and a chunk that is not one run is scanned line by line.
std::size_t followed_stream::apply_lines(std::string_view bytes, double elapsed_s)
{
    constexpr std::size_t most_digits = 9;
    constexpr std::size_t run_chunk = 4096;
    bool const counted_only = !entry_.wanted_one_by_one();
    std::size_t plain_lines = 0;
    unsigned latest_plain_ms = 0;
    std::size_t line_start = 0;
    // Where the plain lines not yet settled begin.
    std::size_t plain_from = 0;
    auto const settle = [&] {
        if (plain_lines > 0)
            apply_tail_of(bytes.substr(plain_from, line_start - plain_from));
        lines_.pass_over(std::exchange(plain_lines, 0));
        if (latest_plain_ms > 0) {
            latest_ms_ = std::exchange(latest_plain_ms, 0);
            latest_at_s_ = elapsed_s;
        }
    };
    // Changes only as a line is taken on its own, as a header is.
    bool plain = lines_.whole_numbers_are_values();
    std::size_t next_run = 0;
    unsigned value = 0;
    bool digits_only = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == line_start && i >= next_run && plain && counted_only) {
            auto const chunk_end = bytes.rfind('\n', std::min(bytes.size(), i + run_chunk) - 1);
            if (chunk_end != std::string_view::npos && chunk_end >= i)
                if (auto const run = parse_plain_run(bytes.substr(i, chunk_end + 1 - i))) {
                    if (plain_lines == 0)
                        plain_from = i;
                    plain_lines += run->lines;
                    latest_plain_ms = run->latest_ms;
                    line_start = chunk_end + 1;
                    i = chunk_end;
                    continue;
                }
            next_run = i + run_chunk;
        }
        auto const digit = static_cast<unsigned>(bytes[i] - '0');
        if (digit <= 9) {
            value = value * 10 + digit;
            continue;
        }
        if (bytes[i] != '\n') {
            digits_only = false;
            continue;
        }
        std::size_t const length = i - line_start;
        bool const whole = digits_only && length > 0 && length <= most_digits && plain;
        if (whole && counted_only && rr_interval::plausible_ms(value)) {
            if (plain_lines == 0)
                plain_from = line_start;
            ++plain_lines;
            latest_plain_ms = value;
        } else {
            settle();
            if (whole && value > 0) {
                lines_.pass_over(1);
                apply_value(value, elapsed_s);
            } else {
                apply_line(bytes.substr(line_start, length), elapsed_s);
                plain = lines_.whole_numbers_are_values();
            }
        }
        line_start = i + 1;
        value = 0;
        digits_only = true;
    }
    settle();
    return line_start;
}

void followed_stream::keep_partial(std::string_view bytes)
{
    if (overlong_ || partial_.size() + bytes.size() > longest_line) {
        overlong_ = true;
        partial_.clear();
        return;
    }
    partial_.append(bytes);
}

void followed_stream::apply_line(std::string_view line, double elapsed_s)
{
    if (std::exchange(overlong_, false)) {
        lines_.pass_over(1);
        log_.tell(name_ + ": a line longer than " + std::to_string(longest_line)
                  + " bytes is not an RR interval");
        return;
    }
    auto const values = lines_.values_of(line);
    if (!values) {
        log_.tell(values.why());
        return;
    }
    // A recording's gap, refused interval or new session: the beats on its
    // two sides are no neighbours.
    if (auto const mark = parse_mark(line); mark && mark->what != recording_mark::kind::stopped)
        entry_.break_run();
    for (double const value : values->values())
        apply_value(value, elapsed_s);
}

void followed_stream::apply_value(double value, double elapsed_s)
{
    apply_interval(rr_interval::in_ms(value, rr_interval::reads_as_seconds(value)), elapsed_s);
}

void followed_stream::apply_interval(double ms, double elapsed_s)
{
    if (!entry_.enter_interval(ms, elapsed_s)) {
        implausible_.count(log_);
        return;
    }
    latest_ms_ = ms;
    latest_at_s_ = elapsed_s;
}

// Only the intervals that end within the variability's minute are taken,
// read back from the last line, so that a long backlog costs no more than
// its tail.
void followed_stream::apply_tail_of(std::string_view plain_lines)
{
    auto const value_of = [](std::string_view digits) {
        unsigned value = 0;
        for (char const digit : digits)
            value = value * 10 + static_cast<unsigned>(digit - '0');
        return static_cast<double>(value);
    };
    std::size_t start = plain_lines.size();
    double newer_ms = 0;
    while (start > 0 && newer_ms < rr_window::span_ms) {
        auto const previous = plain_lines.rfind('\n', start - 2);
        std::size_t const line_start = previous == std::string_view::npos ? 0 : previous + 1;
        newer_ms += value_of(plain_lines.substr(line_start, start - 1 - line_start));
        start = line_start;
    }
    for (std::size_t at = start; at < plain_lines.size();) {
        auto const end = plain_lines.find('\n', at);
        entry_.count_interval(value_of(plain_lines.substr(at, end - at)));
        at = end + 1;
    }
}
