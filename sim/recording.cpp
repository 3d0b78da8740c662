// SPDX-License-Identifier: MIT
#include "recording.hpp"

#include "heart_model.hpp"
#include "messages.hpp"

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

// Reads a text file or CSV export of RR intervals and plays it in an endless loop. load first
// reduces the file to its data lines, takes the separator from the first, finds the column by
// number or by header, and turns each cell into a number. Only when all values are known does it
// decide between seconds and milliseconds, and only in milliseconds does it drop artefacts, so
// that order must stay. replayed_beats reports what was skipped and hands the recording to a
// beat_train as its source of intervals.
static_assert(60000 / recording::shortest_ms <= highest_bpm + 0.5
              && 60000 / recording::longest_ms >= lowest_bpm);

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The lines that hold data: without a byte-order mark, carriage returns,
// blank lines and comments, each with its number in the file.
struct data_line {
    std::size_t number;
    std::string text;
};

result<std::vector<data_line>> data_lines(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return failure{path + ": " + std::strerror(errno)};
    std::vector<data_line> lines;
    std::size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        // Every line is counted, skipped ones too, so messages give the number an editor shows.
        // Left in place, the mark would make a first value unreadable, and load would drop that
        // line as a header.
        if (++number == 1 && line.starts_with(byte_order_mark))
            line.erase(0, byte_order_mark.size());
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string_view const text = trimmed(line);
        if (!text.empty() && !text.starts_with('#'))
            lines.push_back({number, std::string(text)});
    }
    if (file.bad())
        return failure{path + ": " + std::strerror(errno)};
    return lines;
}

// The columns' separator, as the first line shows it; none for one column.
char separator_of(std::string_view line)
{
    // The comma comes last because it may be a decimal sign in files split by semicolons or tabs:
    // 812,5;74 is two cells, 812,5 and 74.
    for (char const candidate : {';', '\t', ','})
        if (line.find(candidate) != std::string_view::npos)
            return candidate;
    return '\0';
}

// The cell of a line in a column counted from 0, trimmed; nothing if the
// line has fewer cells.
std::optional<std::string> cell(std::string_view line, char separator, std::size_t column)
{
    // Each step cuts one cell off the front: column 1 of a;812;b leaves 812;b, and the cut below
    // leaves 812.
    for (std::size_t i = 0; i < column; ++i) {
        auto const next = separator == '\0' ? std::string_view::npos : line.find(separator);
        if (next == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(next + 1);
    }
    if (separator != '\0')
        line = line.substr(0, line.find(separator));
    return std::string(trimmed(line));
}

// A number as the file writes it; a decimal comma where commas do not
// separate the columns.
std::optional<double> number_in(std::string text, char separator)
{
    // from_chars knows only the point, whatever the locale, so 812,5 becomes 812.5 first.
    if (separator != ',')
        std::replace(text.begin(), text.end(), ',', '.');
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The column of the RR intervals that a header names, counted from 0.
std::optional<std::size_t> named_column(std::string const& header, char separator)
{
    for (std::size_t column = 0;; ++column) {
        auto const name = cell(header, separator, column);
        if (!name)
            return std::nullopt;
        std::string lower = *name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The word may stand anywhere in the cell, so RR_ms and IBI (s) match; the leftmost
        // matching column wins.
        for (char const* word : {"rr", "ibi", "interval"})
            if (lower.find(word) != std::string::npos)
                return column;
    }
}

} // namespace

result<recording> recording::load(std::string const& path, std::optional<std::size_t> column)
{
    auto lines = data_lines(path);
    if (!lines)
        return failure{lines.why()};
    if (lines->empty())
        return failure{path + ": holds no RR interval from " + kept_range()};
    char const separator = separator_of(lines->front().text);
    // A given column counts from 1 and must not be 0, which would wrap round; column_rule sees to
    // that for the command line.
    std::size_t chosen = column ? *column - 1 : 0;
    // A first line whose cell is no number names the columns.
    auto const first = cell(lines->front().text, separator, chosen);
    if (!first || !number_in(*first, separator)) {
        auto const named = named_column(lines->front().text, separator);
        // A file of one column may have any header, and a column chosen by number needs no known
        // name.
        if (!column && separator != '\0' && !named)
            return failure{
                path + ": the header '" + escaped(lines->front().text)
                + "' names no RR column (rr, ibi or interval); choose one with --column"};
        if (!column && named)
            chosen = *named;
        lines->erase(lines->begin());
    }
    std::string const where = separator == '\0' ? "" : " in column " + std::to_string(chosen + 1);

    recording loaded;
    for (auto const& line : *lines) {
        auto const text = cell(line.text, separator, chosen);
        auto const value = text ? number_in(*text, separator) : std::nullopt;
        // Written so that nan is refused too. A line with too few cells has no text and is quoted
        // whole.
        if (!value || !(*value > 0))
            return failure{path + ":" + std::to_string(line.number) + ": '"
                           + escaped(text.value_or(line.text)) + "'" + where
                           + " is not an RR interval in milliseconds"};
        loaded.intervals_ms_.push_back(*value);
    }
    // No interval in milliseconds is that short, none in seconds that long:
    // a file whose values all lie below it is in seconds, its artefacts too.
    constexpr double seconds_below = 10;
    loaded.in_seconds_ = std::all_of(loaded.intervals_ms_.begin(), loaded.intervals_ms_.end(),
                                     [](double value) { return value < seconds_below; });
    // In a file in seconds 0.812 becomes 812 here; tested before this, it would fall below 273 and
    // be dropped.
    for (double& value : loaded.intervals_ms_)
        value *= loaded.in_seconds_ ? 1000 : 1;
    // Both bounds are kept. As 60000 / ms they are about 219.8 and 30 beats a minute, which the
    // assertion above holds against the model's range.
    auto const artefact = [](double ms) { return ms < shortest_ms || ms > longest_ms; };
    loaded.artefacts_ = static_cast<std::size_t>(
        std::count_if(loaded.intervals_ms_.begin(), loaded.intervals_ms_.end(), artefact));
    std::erase_if(loaded.intervals_ms_, artefact);
    // Also catches a file with nothing but a header. next_interval_ms relies on it, since it
    // indexes and divides by the size without a test.
    if (loaded.intervals_ms_.empty())
        return failure{path + ": holds no RR interval from " + kept_range() + where
                       + ", in milliseconds or seconds"};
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

result<beat_train> replayed_beats(std::string const& path, std::optional<std::size_t> column)
{
    auto loaded = recording::load(path, column);
    if (!loaded)
        return failure{loaded.why()};
    if (loaded->in_seconds())
        report(path + ": the intervals are in seconds");
    if (loaded->artefacts() > 0)
        report(path + ": skipped " + std::to_string(loaded->artefacts()) + " intervals outside "
               + recording::kept_range());
    // The closure owns the recording and is mutable because each call moves next_ on.
    return beat_train{[played = std::move(*loaded)]() mutable { return played.next_interval_ms(); },
                      "replaying " + path};
}
