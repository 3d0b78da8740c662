// SPDX-License-Identifier: MIT
#include "recording.hpp"

#include "heart_model.hpp"
#include "messages.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

static_assert(60000 / recording::shortest_ms <= highest_bpm + 0.5
              && 60000 / recording::longest_ms >= lowest_bpm);

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

result<recording> recording::load(std::string const& path)
{
    std::ifstream file(path);
    if (!file)
        return failure{path + ": " + std::strerror(errno)};
    recording loaded;
    std::size_t line_number = 0;
    for (std::string line; std::getline(file, line);) {
        ++line_number;
        std::string_view const text = trimmed(line);
        if (text.empty() || text.starts_with('#'))
            continue;
        double interval = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), interval);
        if (error != std::errc() || end != text.data() + text.size() || !(interval > 0))
            return failure{path + ":" + std::to_string(line_number) + ": '" + std::string(text)
                           + "' is not an RR interval in milliseconds"};
        if (interval < shortest_ms || interval > longest_ms)
            ++loaded.artefacts_;
        else
            loaded.intervals_ms_.push_back(interval);
    }
    if (file.bad())
        return failure{path + ": " + std::strerror(errno)};
    if (loaded.intervals_ms_.empty())
        return failure{path + ": holds no RR interval from " + kept_range()};
    return loaded;
}

std::string recording::kept_range()
{
    return std::to_string(std::lround(shortest_ms)) + " to "
           + std::to_string(std::lround(longest_ms)) + " ms";
}

double recording::next_interval_ms()
{
    double const interval = intervals_ms_[next_];
    next_ = (next_ + 1) % intervals_ms_.size();
    return interval;
}

result<beat_train> replayed_beats(std::string const& path)
{
    auto loaded = recording::load(path);
    if (!loaded)
        return failure{loaded.why()};
    if (loaded->artefacts() > 0)
        report(path + ": skipped " + std::to_string(loaded->artefacts()) + " intervals outside "
               + recording::kept_range());
    return beat_train{[played = std::move(*loaded)]() mutable { return played.next_interval_ms(); },
                      "replaying " + path};
}
