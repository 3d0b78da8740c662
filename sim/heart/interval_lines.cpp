// SPDX-License-Identifier: MIT
#include "heart/interval_lines.hpp"

#include "base/messages.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Turns lines of text into RR intervals, one line per call. values_of() counts the line, drops
// blanks and comments, and lets the first line left settle the separator and the column, which
// hold for the rest. That line is either a header, giving no values, or data read like the others
// by values_in(). Failures carry the file's name and the line's number.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The columns' separator, as the first line shows it; none for one column.
char separator_of(std::string_view line)
{
    // The semicolon is tried first, so "812,5;60" splits at ';' and keeps its comma as a decimal
    // mark.
    for (char const candidate : {';', '\t', ','})
        if (line.find(candidate) != std::string_view::npos)
            return candidate;
    return '\0';
}

// The cell of a line in a column counted from 0, trimmed; nothing if the
// line has fewer cells.
std::optional<std::string_view> cell(std::string_view line, char separator, std::size_t column)
{
    // Drops one leading cell a turn: for column 1 of "a;b;c" the line becomes "b;c", which is then
    // cut to "b".
    for (std::size_t i = 0; i < column; ++i) {
        auto const next = separator == '\0' ? std::string_view::npos : line.find(separator);
        if (next == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(next + 1);
    }
    if (separator != '\0')
        line = line.substr(0, line.find(separator));
    return trimmed(line);
}

// A number as the file writes it; a decimal comma where commas do not
// separate the columns.
std::optional<double> number_in(std::string_view text, char separator)
{
    std::array<char, 64> copy{};
    // from_chars takes only a point as decimal mark, so "812,5" is parsed from a local copy as
    // "812.5". The size check keeps the copy within its array.
    if (separator != ',' && text.find(',') != std::string_view::npos) {
        if (text.size() > copy.size())
            return std::nullopt;
        std::ranges::replace_copy(text, copy.begin(), ',', '.');
        text = std::string_view(copy.data(), text.size());
    }
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up, so "812ms" is no number.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The first of the values a cell holds, separated by spaces.
std::string_view first_of(std::string_view cell)
{
    return cell.substr(0, cell.find_first_of(blanks));
}

// The column of the RR intervals that a header names, counted from 0.
std::optional<std::size_t> named_column(std::string_view header, char separator)
{
    // Ends when cell() runs out of columns; the leftmost match wins, so "Time;RR (ms)" gives 1.
    for (std::size_t column = 0;; ++column) {
        auto const name = cell(header, separator, column);
        if (!name)
            return std::nullopt;
        std::string lower(*name);
        // tolower() is undefined for negative values, hence the unsigned char.
        std::ranges::transform(lower, lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (char const* word : {"rr", "ibi", "interval"})
            if (lower.find(word) != std::string::npos)
                return column;
    }
}

} // namespace

// Columns are counted from 1 outside and from 0 inside, so a given column must be at least 1.
interval_lines::interval_lines(std::string name, std::optional<std::size_t> column)
    : name_(std::move(name)), asked_(column), column_(column ? *column - 1 : 0)
{
}

std::string interval_lines::where() const
{
    return separator_ == '\0' ? "" : " in column " + std::to_string(column_ + 1);
}

result<line_values> interval_lines::values_of(std::string_view line)
{
    // Counted before any return, so that skipped lines keep the numbers in messages right.
    if (++number_ == 1 && line.starts_with(byte_order_mark))
        line.remove_prefix(byte_order_mark.size());
    std::string_view const text = trimmed(line);
    // Leaves started_ unset, so comments and blank lines may come before the header.
    if (text.empty() || text.starts_with('#'))
        return line_values();
    if (!started_) {
        started_ = true;
        separator_ = separator_of(text);
        // A first line whose cell is no number names the columns.
        auto const first = cell(text, separator_, column_);
        // A first line too short for the column also counts as a header.
        if (!first || !number_in(first_of(*first), separator_)) {
            auto const named = named_column(text, separator_);
            // With a single column or one asked for, the header may say anything.
            if (!asked_ && separator_ != '\0' && !named)
                return failure{
                    name_ + ": the header '" + escaped(text)
                    + "' names no RR column (rr, ibi or interval); choose one with --column"};
            if (!asked_ && named)
                column_ = *named;
            return line_values();
        }
    }
    return values_in(text);
}

result<line_values> interval_lines::values_in(std::string_view text) const
{
    auto const values_text = cell(text, separator_, column_);
    line_values taken;
    std::string_view rest = values_text.value_or(std::string_view());
    while (values_text) {
        // With only blanks left the search gives npos, which min() turns into the size, as
        // substr() throws past the end.
        rest = rest.substr(std::min(rest.find_first_not_of(blanks), rest.size()));
        if (rest.empty())
            break;
        std::string_view const token = first_of(rest);
        rest.remove_prefix(token.size());
        auto const value = number_in(token, separator_);
        // Written as !(x > 0) so that NaN is refused too. The full() test must come before add(),
        // which checks no bounds: a 17th value fails here.
        if (!value || !(*value > 0) || taken.full()) {
            return failure{name_ + ":" + std::to_string(number_) + ": '" + escaped(*values_text)
                           + "'" + where()
                           + (taken.full() ? " holds more RR intervals than a strap sends"
                                           : " is not an RR interval in milliseconds")};
        }
        taken.add(*value);
    }
    // Reached when the cell is blank or the line has too few columns, so the message quotes the
    // whole line.
    if (taken.empty())
        return failure{name_ + ":" + std::to_string(number_) + ": '" + escaped(text) + "'" + where()
                       + " is not an RR interval in milliseconds"};
    return taken;
}
