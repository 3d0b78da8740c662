// SPDX-License-Identifier: MIT
#include "service/reply_format.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// What a field shows where it has no value.
constexpr char no_value[] = "--";
// The age shown beyond this, in seconds.
constexpr double oldest_shown_s = 99.9;

char const* word_of(reading::state state)
{
    switch (state) {
    case reading::state::measuring:
        return "measuring";
    case reading::state::waiting:
        return "waiting";
    case reading::state::no_contact:
        return "no-contact";
    case reading::state::silent:
        return "silent";
    case reading::state::away:
        return "away";
    case reading::state::ended:
        return "ended";
    }
    return "away";
}

std::optional<std::string> whole(std::optional<double> value)
{
    if (!value)
        return std::nullopt;
    return std::to_string(std::lround(*value));
}

std::optional<std::string> age_of(std::optional<double> age_s)
{
    if (!age_s)
        return std::nullopt;
    std::array<char, 16> shown{};
    std::ignore =
        std::snprintf(shown.data(), shown.size(), "%.1f", std::clamp(*age_s, 0.0, oldest_shown_s));
    return std::string(shown.data());
}

// Every field at its widest: a rate of 220, an interval of 2000 ms, a
// variability of 1727 ms (the widest difference of two such intervals),
// the longest state, an age of 99.9 s and a charge of 255 %, all that a
// byte holds.
reading const widest_reading{reading::state::no_contact, 220, 2000, 1727, 99.9, 255};

std::string json_text(reading const& now)
{
    std::string text = "{";
    auto const add = [&](char const* name, std::optional<std::string> const& value, bool quoted) {
        if (!value)
            return;
        text.append(text.size() > 1 ? ",\"" : "\"").append(name).append("\":");
        text.append(quoted ? "\"" + *value + "\"" : *value);
    };
    add("bpm", whole(now.bpm), false);
    add("rr", whole(now.rr_ms), false);
    add("rmssd", whole(now.rmssd_ms), false);
    add("state", std::string(word_of(now.now)), true);
    add("age", age_of(now.age_s), false);
    add("battery", now.battery ? std::optional(std::to_string(*now.battery)) : std::nullopt, false);
    return text + "}";
}

// Waybar's custom module with "return-type": "json". The tooltip takes what
// there is room for, the variability first.
std::string waybar_text(reading const& now)
{
    std::string const word = word_of(now.now);
    std::string const head = R"({"text":")" + whole(now.bpm).value_or(no_value) + R"(","class":")"
                             + word + R"(","alt":")" + word + R"(","tooltip":")";
    std::vector<std::string> told;
    if (auto const rmssd = whole(now.rmssd_ms))
        told.push_back("RMSSD " + *rmssd + " ms");
    if (now.battery)
        told.push_back("battery " + std::to_string(*now.battery) + " %");
    if (auto const age = age_of(now.age_s))
        told.push_back(*age + " s ago");
    std::string tooltip;
    for (auto const& each : told) {
        std::string const longer = tooltip.empty() ? each : tooltip + ", " + each;
        if (head.size() + longer.size() + 2 <= reply_limit)
            tooltip = longer;
    }
    return head + tooltip + "\"}";
}

// i3blocks' lines: the full text, the short one and a colour, dim while
// there is no rate, so that the block never vanishes.
std::string i3blocks_text(reading const& now)
{
    if (auto const bpm = whole(now.bpm))
        return *bpm + " bpm\n" + *bpm + "\n";
    return std::string(no_value) + " " + word_of(now.now) + "\n" + no_value + "\n#808080";
}

} // namespace

result<reply_format> reply_format::parse(std::string_view given)
{
    reply_format format;
    constexpr std::array<std::pair<std::string_view, preset>, 4> named{
        {{"plain", preset::plain},
         {"waybar", preset::waybar},
         {"i3blocks", preset::i3blocks},
         {"json", preset::json}}};
    for (auto const& [name, which] : named)
        if (given == name) {
            format.preset_ = which;
            return format;
        }
    constexpr std::array<std::pair<std::string_view, field>, 6> field_names{
        {{"bpm", field::bpm},
         {"rr", field::rr},
         {"rmssd", field::rmssd},
         {"state", field::state},
         {"age", field::age},
         {"battery", field::battery}}};
    format.templated_ = true;
    std::string text;
    auto const flush = [&] {
        if (!text.empty())
            format.template_.emplace_back(std::exchange(text, {}));
    };
    for (std::size_t at = 0; at < given.size(); ++at) {
        char const c = given[at];
        bool const doubled = at + 1 < given.size() && given[at + 1] == c;
        if ((c == '{' || c == '}') && doubled) {
            text += c;
            ++at;
        } else if (c == '}') {
            return failure{std::string("a } at byte ")
                               .append(std::to_string(at + 1))
                               .append(" closes nothing (write }} for a brace)")};
        } else if (c == '{') {
            auto const close = given.find('}', at);
            if (close == std::string_view::npos)
                return failure{std::string("the { at byte ")
                                   .append(std::to_string(at + 1))
                                   .append(" is not closed (write {{ for a brace)")};
            std::string_view const name = given.substr(at + 1, close - at - 1);
            auto const known =
                std::ranges::find(field_names, name, &decltype(field_names)::value_type::first);
            if (known == field_names.end())
                return failure{std::string("{")
                                   .append(name)
                                   .append("} is no field; the fields are ")
                                   .append(fields)
                                   .append(", or one of ")
                                   .append(presets)};
            flush();
            format.template_.emplace_back(known->second);
            at = close;
        } else if (c == '\\' && at + 1 < given.size() && given[at + 1] == 'n') {
            text += '\n';
            ++at;
        } else {
            text += c;
        }
    }
    flush();
    if (format.widest() > reply_limit)
        return failure{std::string("a reply of '")
                           .append(given)
                           .append("' may take ")
                           .append(std::to_string(format.widest()))
                           .append(" bytes, more than the ")
                           .append(std::to_string(reply_limit))
                           .append(" a reply holds")};
    return format;
}

std::string reply_format::text_of(reading const& now) const
{
    if (!templated_) {
        switch (preset_) {
        case preset::plain:
            return now.bpm ? *whole(now.bpm) + " bpm" : std::string();
        case preset::waybar:
            return waybar_text(now);
        case preset::i3blocks:
            return i3blocks_text(now);
        case preset::json:
            return json_text(now);
        }
    }
    std::string text;
    for (auto const& each : template_) {
        if (auto const* literal = std::get_if<std::string>(&each)) {
            text += *literal;
            continue;
        }
        switch (std::get<field>(each)) {
        case field::bpm:
            text += whole(now.bpm).value_or(no_value);
            break;
        case field::rr:
            text += whole(now.rr_ms).value_or(no_value);
            break;
        case field::rmssd:
            text += whole(now.rmssd_ms).value_or(no_value);
            break;
        case field::state:
            text += word_of(now.now);
            break;
        case field::age:
            text += age_of(now.age_s).value_or(no_value);
            break;
        case field::battery:
            text += now.battery ? std::to_string(*now.battery) : no_value;
            break;
        }
    }
    return text;
}

std::size_t reply_format::widest() const
{
    return text_of(widest_reading).size();
}

reply_record reply_format::reply_of(reading const& now) const
{
    reply_record record{};
    std::string const text = text_of(now);
    std::copy_n(text.begin(), std::min(text.size(), record.size()), record.begin());
    return record;
}
