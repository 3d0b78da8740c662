// SPDX-License-Identifier: MIT
#include "heart/recording.hpp"

#include "base/messages.hpp"
#include "heart/interval_lines.hpp"
#include "heart/rr_interval.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace {

// The file's lines, each without its line feed.
result<std::vector<std::string>> lines_of(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return failure{path + ": " + std::strerror(errno)};
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(std::move(line));
    if (file.bad())
        return failure{path + ": " + std::strerror(errno)};
    return lines;
}

} // namespace

result<recording> recording::load(std::string const& path, std::optional<std::size_t> column)
{
    auto const lines = lines_of(path);
    if (!lines)
        return failure{lines.why()};
    interval_lines reader(path, column);
    recording loaded;
    for (auto const& line : *lines) {
        auto const values = reader.take(line);
        if (!values)
            return failure{values.why()};
        for (double const value : values->values())
            loaded.intervals_ms_.push_back(value);
    }
    // A file whose values all read as seconds is in seconds, its
    // artefacts too.
    loaded.in_seconds_ =
        !loaded.intervals_ms_.empty()
        && std::ranges::all_of(loaded.intervals_ms_, rr_interval::reads_as_seconds);
    for (double& value : loaded.intervals_ms_)
        value = rr_interval::in_ms(value, loaded.in_seconds_);
    auto const artefact = [](double ms) { return !rr_interval::plausible_ms(ms); };
    loaded.artefacts_ = static_cast<std::size_t>(
        std::count_if(loaded.intervals_ms_.begin(), loaded.intervals_ms_.end(), artefact));
    std::erase_if(loaded.intervals_ms_, artefact);
    if (loaded.intervals_ms_.empty())
        return failure{path + ": holds no RR interval from " + rr_interval::kept_range()
                       + reader.where() + ", in milliseconds or seconds"};
    return loaded;
}

double recording::next_interval_ms()
{
    double const interval = intervals_ms_[next_];
    next_ = (next_ + 1) % intervals_ms_.size();
    return interval;
}

result<beat_train> replayed_beats(std::string const& path, std::optional<std::size_t> column)
{
    auto loaded = recording::load(path, column);
    if (!loaded)
        return failure{loaded.why()};
    if (loaded->in_seconds())
        report(path + ": the intervals are in seconds");
    if (loaded->artefacts() > 0)
        report(path + ": skipped " + counted(loaded->artefacts(), "interval", "intervals")
               + " outside " + rr_interval::kept_range());
    return beat_train{[played = std::move(*loaded)]() mutable { return played.next_interval_ms(); },
                      "replaying " + path};
}
