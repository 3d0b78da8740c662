// SPDX-License-Identifier: MIT
#include "web/stream_events.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

namespace {

// A value to a tenth, as the page shows it: "72.3", "1000".
void add_tenths(std::string& text, double value)
{
    // Rounding comes first, so 999.96 becomes 1000.0 and then loses its ".0". to_chars ignores the
    // locale, so the decimal sign stays the point that JSON needs.
    double const tenths = std::round(value * 10) / 10;
    std::array<char, 32> digits{};
    auto const end =
        std::to_chars(digits.begin(), digits.end(), tenths, std::chars_format::fixed, 1).ptr;
    std::string_view written(digits.data(), static_cast<std::size_t>(end - digits.data()));
    if (written.ends_with(".0"))
        written.remove_suffix(2);
    text.append(written);
}

// A value that the beat lacks is left out rather than written as null: without both optional ones
// the object is like {"t":1000,"bpm":72}.
void add_beat(std::string& text, timed_beat const& entered)
{
    text.append("{\"t\":").append(std::to_string(entered.at_ms));
    if (entered.what.rr_ms)
        add_tenths(text.append(",\"rr\":"), *entered.what.rr_ms);
    add_tenths(text.append(",\"bpm\":"), entered.what.bpm);
    if (entered.what.rmssd_ms)
        add_tenths(text.append(",\"rmssd\":"), *entered.what.rmssd_ms);
    text.append("}");
}

// The blank line ends the event. `data` must hold no line break, since only its first line would
// carry the "data: " prefix.
std::string event(std::string_view name, std::string const& data)
{
    std::string text("event: ");
    text.append(name).append("\ndata: ").append(data).append("\n\n");
    return text;
}

// Nothing is escaped, so the word must hold no quote, backslash or control character.
std::string quoted(std::string_view word)
{
    std::string text(1, '"');
    text.append(word).append(1, '"');
    return text;
}

} // namespace

std::string opening_events(reading::state now, std::optional<int> battery,
                           std::span<timed_beat const> history)
{
    std::string data("{\"state\":");
    data.append(quoted(word_of(now)));
    if (battery)
        data.append(",\"battery\":").append(std::to_string(*battery));
    data.append(",\"beats\":[");
    bool first = true;
    for (timed_beat const& entered : history) {
        // exchange returns the old value, so the first beat gets no comma and each later one gets
        // it in front.
        if (!std::exchange(first, false))
            data.append(",");
        add_beat(data, entered);
    }
    data.append("]}");
    // The hint ends with its own blank line and so stands apart from the history event; having no
    // data, it raises no event in the page.
    std::string text("retry: ");
    text.append(std::to_string(reconnect_after_ms)).append("\n\n").append(event("history", data));
    return text;
}

std::string beat_event(timed_beat const& entered)
{
    std::string data;
    add_beat(data, entered);
    return event("beat", data);
}

std::string state_event(reading::state now)
{
    std::string data("{\"state\":");
    data.append(quoted(word_of(now))).append(1, '}');
    return event("state", data);
}

std::string battery_event(int percentage)
{
    std::string data("{\"battery\":");
    data.append(std::to_string(percentage)).append(1, '}');
    return event("battery", data);
}

std::string keep_alive_comment()
{
    return ": still here\n\n";
}
