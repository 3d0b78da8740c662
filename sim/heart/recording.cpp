// SPDX-License-Identifier: MIT
#include "heart/recording.hpp"

#include "base/named_file.hpp"

#include "base/messages.hpp"
#include "heart/interval_lines.hpp"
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
#include <unistd.h>

namespace {

// The file's lines, each without its line feed.
result<std::vector<std::string>> lines_of(std::string const& path)
{
    auto const opened = open_named_to_read(path, O_RDONLY);
    if (!opened)
        return failure{opened.why()};
    std::string text;
    std::array<char, 65536> bytes{};
    ssize_t got = 0;
    while ((got = read(*opened, bytes.data(), bytes.size())) > 0)
        text.append(bytes.data(), static_cast<std::size_t>(got));
    int const error = errno;
    close(*opened);
    if (got < 0)
        return failure{path + ": " + std::strerror(error)};
    std::vector<std::string> lines;
    for (std::string_view rest = text; !rest.empty();) {
        auto const end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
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
        auto const values = reader.values_of(line);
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
