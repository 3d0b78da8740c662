// SPDX-License-Identifier: MIT
#include "heart/recording_marks.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

namespace {

// Reads a recording's comment lines as marks. parse_mark tells a session's start by its header and
// the other marks by their first word, then takes the remaining words off the line one by one, so
// its calls of next_word must follow the order of the grammar. Times go through parse_utc, which
// expects a fixed layout. A malformed mark gives nothing, except that a start whose time cannot be
// read is still a start.
std::optional<double> parse_number(std::string_view text)
{
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and also reads "inf" and "nan", so
    // both the end and the value are checked.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()
        || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The first word of `text`, taken off it.
std::string_view next_word(std::string_view& text)
{
    auto const start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        // An empty word means that the text is used up; parse_mark tests for it to refuse words
        // too many.
        text = {};
        return {};
    }
    text.remove_prefix(start);
    auto const end = text.find(' ');
    std::string_view const word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return word;
}

reading::state state_of(std::string_view cause)
{
    if (cause == "no-contact")
        return reading::state::no_contact;
    if (cause == "away" || cause == "bluetooth-off" || cause == "stopped")
        return reading::state::away;
    // A cause not known here still makes a gap, shown as silence.
    return reading::state::silent;
}

} // namespace

std::optional<double> parse_utc(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS, then .mmm or not, then Z.
    constexpr std::size_t whole = 19;
    // At least 20 characters, so that the fixed positions below all lie within the text.
    if (text.size() < whole + 1 || !text.ends_with('Z'))
        return std::nullopt;
    constexpr std::array<std::size_t, 6> starts{0, 5, 8, 11, 14, 17};
    constexpr std::array<std::size_t, 6> lengths{4, 2, 2, 2, 2, 2};
    // The mark at i follows number i: '-' at 4 and 7, 'T' at 10, ':' at 13 and 16. The seconds
    // have none, as a fraction or the Z comes next.
    constexpr std::string_view marks = "--T::";
    std::array<int, 6> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto const digits = text.substr(starts[i], lengths[i]);
        auto const [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        if (error != std::errc() || end != digits.data() + digits.size())
            return std::nullopt;
        if (i < marks.size() && text[starts[i] + lengths[i]] != marks[i])
            return std::nullopt;
    }
    double fraction = 0;
    auto const rest = text.substr(whole, text.size() - whole - 1);
    if (!rest.empty()) {
        // ".250" is read as "0.250". A lone "." would pass as "0.", hence the test of the size.
        auto const parsed = parse_number(std::string("0").append(rest));
        if (!rest.starts_with('.') || rest.size() == 1 || !parsed)
            return std::nullopt;
        fraction = *parsed;
    }
    std::tm utc{};
    utc.tm_year = parts[0] - 1900;
    utc.tm_mon = parts[1] - 1;
    utc.tm_mday = parts[2];
    utc.tm_hour = parts[3];
    utc.tm_min = parts[4];
    utc.tm_sec = parts[5];
    // timegm would carry a month 13 into the next year rather than fail, so the ranges are checked
    // first. Second 60 admits a leap second.
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31 || parts[3] > 23
        || parts[4] > 59 || parts[5] > 60)
        return std::nullopt;
    // timegm takes the fields as UTC, whatever the local time zone is.
    return static_cast<double>(timegm(&utc)) + fraction;
}

std::optional<recording_mark> parse_mark(std::string_view line)
{
    // Lines that end in CR LF still carry the CR here.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (!line.starts_with('#'))
        return std::nullopt;
    line.remove_prefix(1);
    constexpr std::string_view header = " RR intervals in ms from ";
    if (line.starts_with(header)) {
        // The last match, since the source's name before it may hold the same words.
        auto const started = line.rfind(", started ");
        if (started == std::string_view::npos)
            return std::nullopt;
        // 10 is the length of ", started ".
        return recording_mark{.what = recording_mark::kind::started,
                              .at_s = parse_utc(line.substr(started + 10))};
    }
    std::string_view const word = next_word(line);
    if (word == "refused") {
        auto const ms = parse_number(next_word(line));
        if (!ms || *ms < 0 || *ms > longest_refused_ms || !next_word(line).empty())
            return std::nullopt;
        return recording_mark{.what = recording_mark::kind::refused, .ms = *ms};
    }
    if (word == "stopped") {
        auto const at = parse_utc(next_word(line));
        if (!at || !next_word(line).empty())
            return std::nullopt;
        return recording_mark{.what = recording_mark::kind::stopped, .at_s = at};
    }
    if (word == "gap") {
        auto const at = parse_utc(next_word(line));
        // "gap UTC 12.5 away" gives 12500 ms during which the state is away.
        auto const seconds = parse_number(next_word(line));
        std::string_view const cause = next_word(line);
        if (!at || !seconds || *seconds < 0 || *seconds > longest_gap_s || cause.empty()
            || !next_word(line).empty())
            return std::nullopt;
        return recording_mark{.what = recording_mark::kind::gap,
                              .ms = *seconds * 1000,
                              .during = state_of(cause),
                              .at_s = at};
    }
    return std::nullopt;
}
