// SPDX-License-Identifier: MIT
#include "recording.hpp"

#include "heart_model.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

namespace {

constexpr double shortest_ms = 273;
constexpr double longest_ms = 2000;
static_assert(60000 / shortest_ms <= highest_bpm + 0.5 && 60000 / longest_ms >= lowest_bpm);

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

std::variant<recording, std::string> recording::load(std::string const& path)
{
    std::ifstream file(path);
    if (!file)
        return path + ": " + std::strerror(errno);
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
            return path + ":" + std::to_string(line_number) + ": '" + std::string(text)
                   + "' is not an RR interval in milliseconds";
        if (interval < shortest_ms || interval > longest_ms)
            ++loaded.artefacts_;
        else
            loaded.intervals_ms_.push_back(interval);
    }
    if (file.bad())
        return path + ": " + std::strerror(errno);
    if (loaded.intervals_ms_.empty())
        return path + ": holds no RR interval from 273 to 2000 ms";
    return loaded;
}

double recording::next_interval_ms()
{
    double const interval = intervals_ms_[next_];
    next_ = (next_ + 1) % intervals_ms_.size();
    return interval;
}
