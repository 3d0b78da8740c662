// SPDX-License-Identifier: MIT
#include "heart/recording.hpp"

#include "base/named_file.hpp"

#include "base/messages.hpp"
#include "heart/interval_lines.hpp"
#include "heart/recording_marks.hpp"
#include "heart/rr_interval.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a text file of RR intervals into a list of steps and plays that list round and round.
// recording::load reads the whole file, walks its lines once and collects beats, gaps and refused
// intervals in file order. The unit and the artefacts are settled after that walk, since one value
// can change how the others are read. replayed_beats reports what load found and hands the
// recording to a beat train, which takes one step at a time from next_step.
constexpr std::size_t mebibyte = std::size_t{1024} * 1024;

// What a recording can be, seen without opening it: a regular file no
// larger than a recording may be.
std::string replay_refusal(struct stat const& status)
{
    if (!S_ISREG(status.st_mode))
        return std::string(kind_of_file(status.st_mode))
               + "; --replay takes a regular file (--follow takes a stream)";
    if (status.st_size > static_cast<off_t>(recording::largest_bytes))
        return "larger than a recording may be (" + std::to_string(status.st_size / mebibyte)
               + " MiB, above " + std::to_string(recording::largest_bytes / mebibyte) + " MiB)";
    return {};
}

// The file's text, read to at most the bound, which a file that grows
// while it is read cannot pass.
result<std::string> text_of(std::string const& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer should the path name a FIFO by then.
    auto const opened = open_named_to_read(path, O_RDONLY | O_NONBLOCK, nullptr, replay_refusal);
    if (!opened)
        return opened.failed();
    std::string text;
    std::array<char, 65536> bytes{};
    ssize_t got = 0;
    // The bound is tested before each read, so the text can pass it by up to one buffer; that
    // excess is how a file too large is told from one that just fits.
    while (text.size() <= recording::largest_bytes
           && (got = read(*opened, bytes.data(), bytes.size())) > 0)
        text.append(bytes.data(), static_cast<std::size_t>(got));
    // Kept before close, which may set errno itself.
    int const error = errno;
    close(*opened);
    if (got < 0)
        return failure{path + ": " + std::strerror(error)};
    if (text.size() > recording::largest_bytes)
        return failure{path + ": is larger than a recording may be (above "
                       + std::to_string(recording::largest_bytes / mebibyte) + " MiB)"};
    return text;
}

} // namespace

result<recording> recording::load(std::string const& path, std::optional<std::size_t> column)
{
    auto const text = text_of(path);
    if (!text)
        return text.failed();
    interval_lines reader(path, column);
    recording loaded;
    // When the service last stopped, until a session starts again; below 0
    // while it has not.
    double stopped_at_s = -1;
    // A last line without a newline counts too: find gives npos, substr takes what is left and the
    // rest becomes empty.
    for (std::string_view rest = *text; !rest.empty();) {
        auto const end = rest.find('\n');
        std::string_view const line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto const values = reader.values_of(line);
        if (!values)
            return failure{values.why()};
        // Stored as written, since the unit is not known before the last line.
        for (double const value : values->values())
            loaded.steps_.push_back({.ms = value});
        auto const mark = parse_mark(line);
        if (!mark)
            continue;
        switch (mark->what) {
        case recording_mark::kind::gap:
            loaded.steps_.push_back(
                {.ms = mark->ms, .what = train_step::kind::gap, .during = mark->during});
            break;
        case recording_mark::kind::refused:
            loaded.steps_.push_back({.ms = mark->ms, .what = train_step::kind::refused});
            break;
        case recording_mark::kind::stopped:
            stopped_at_s = mark->at_s.value_or(-1);
            break;
        case recording_mark::kind::started:
            // Stopped at 1000 s and started at 1090 s gives a gap of 90000 ms. A clock set back
            // between the two gives 0, and a stop of over a day counts as one day.
            if (stopped_at_s >= 0 && mark->at_s)
                loaded.steps_.push_back(
                    {.ms = std::clamp(*mark->at_s - stopped_at_s, 0.0, longest_gap_s) * 1000,
                     .what = train_step::kind::gap,
                     .during = reading::state::away});
            // Forgotten even if the start named no time, so that one stop gives at most one gap.
            stopped_at_s = -1;
            break;
        }
    }
    auto const beat = [](train_step const& step) { return step.what == train_step::kind::beat; };
    // A file whose values all read as seconds is in seconds, its
    // artefacts too.
    loaded.in_seconds_ = std::ranges::any_of(loaded.steps_, beat)
                         && std::ranges::all_of(loaded.steps_, [&](train_step const& step) {
                                // Marks are in milliseconds whatever the beats are in, so they
                                // have no say. A single 850 among values such as 0.8 makes the
                                // file one of milliseconds, and each 0.8 an artefact.
                                return !beat(step) || rr_interval::reads_as_seconds(step.ms);
                            });
    for (train_step& step : loaded.steps_)
        if (beat(step))
            step.ms = rr_interval::in_ms(step.ms, loaded.in_seconds_);
    auto const artefact = [&](train_step const& step) {
        return beat(step) && !rr_interval::plausible_ms(step.ms);
    };
    // Counted before they are erased, and after the conversion, so that 0.85 is judged as 850.
    loaded.artefacts_ = static_cast<std::size_t>(std::ranges::count_if(loaded.steps_, artefact));
    std::erase_if(loaded.steps_, artefact);
    // Past this check steps_ holds at least one beat, which next_step relies on when it indexes
    // and takes the remainder.
    if (!std::ranges::any_of(loaded.steps_, beat))
        return failure{path + ": holds no RR interval from " + rr_interval::kept_range()
                       + reader.where() + ", in milliseconds or seconds"};
    return loaded;
}

train_step recording::next_step()
{
    train_step const step = steps_[next_];
    next_ = (next_ + 1) % steps_.size();
    return step;
}

result<beat_train> replayed_beats(std::string const& path, std::optional<std::size_t> column)
{
    auto loaded = recording::load(path, column);
    if (!loaded)
        return loaded.failed();
    if (loaded->in_seconds())
        report(path + ": the intervals are in seconds");
    if (loaded->artefacts() > 0)
        report(path + ": skipped " + counted(loaded->artefacts(), "interval", "intervals")
               + " outside " + rr_interval::kept_range());
    // The function owns the recording, and is mutable because each step moves the recording's
    // position.
    return beat_train{[played = std::move(*loaded)]() mutable { return played.next_step(); },
                      "replaying " + path};
}
