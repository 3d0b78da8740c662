// SPDX-License-Identifier: MIT
#include "service/reply_format.hpp"

#include "base/messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

namespace {

// What a field shows where it has no value.
constexpr std::string_view no_value = "--";
// The age shown beyond this, in tenths of a second.
constexpr long oldest_shown_tenths = 999;

} // namespace

// A reply as it is written, into room for more than a reply holds, and
// counting all that was asked of it, so that a format's widest rendering
// can be measured; nothing is allocated, since a reply is made for every
// request.
class reply_text {
public:
    reply_text& add(std::string_view text)
    {
        auto const taken = std::min(text.size(), room_.size() - size_);
        std::copy_n(text.begin(), taken, room_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += taken;
        asked_ += text.size();
        return *this;
    }
    reply_text& add_whole(long value)
    {
        std::array<char, 24> digits{};
        auto const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
        return add({digits.data(), static_cast<std::size_t>(end - digits.data())});
    }
    reply_text& add_whole(std::optional<double> value)
    {
        return value ? add_whole(std::lround(*value)) : add(no_value);
    }
    // Seconds with one decimal.
    reply_text& add_age(std::optional<double> age_s)
    {
        if (!age_s)
            return add(no_value);
        long const tenths = std::clamp(std::lround(*age_s * 10), 0L, oldest_shown_tenths);
        add_whole(tenths / 10);
        std::array<char, 2> const decimal{'.', static_cast<char>('0' + tenths % 10)};
        return add({decimal.data(), decimal.size()});
    }
    reply_text& add_battery(std::optional<int> battery)
    {
        return battery ? add_whole(static_cast<long>(*battery)) : add(no_value);
    }
    [[nodiscard]] std::string_view text() const { return {room_.data(), size_}; }
    [[nodiscard]] std::size_t asked() const { return asked_; }

private:
    std::array<char, 2 * reply_limit> room_{};
    std::size_t size_ = 0;
    std::size_t asked_ = 0;
};

namespace {

// Every field at its widest: a rate of 220, an interval of 2000 ms, a
// variability of 1727 ms (the widest difference of two such intervals),
// the longest state, an age of 99.9 s and a charge of 255 %, all that a
// byte holds.
reading const widest_reading{.now = reading::state::no_contact,
                             .bpm = 220,
                             .rr_ms = 2000,
                             .rmssd_ms = 1727,
                             .age_s = 99.9,
                             .battery = 255};

// A field of a template, by its name in braces, and of the JSON object.
struct reply_field {
    std::string_view name = {};
    // Writes its value, or "--" where it has none.
    void (*write)(reply_text& reply, reading const& now) = nullptr;
    // Whether it has a value: the JSON object leaves out one that has none.
    bool (*known)(reading const& now) = nullptr;
    // Whether its value is text, which JSON quotes.
    bool text = false;
    // The JSON object of every field at its widest takes the whole reply: a
    // new field takes the place of one there, or stays out of it.
    bool in_json = true;
};

constexpr std::array reply_fields = {
    reply_field{.name = "bpm",
                .write = [](reply_text& reply, reading const& now) { reply.add_whole(now.bpm); },
                .known = [](reading const& now) { return now.bpm.has_value(); }},
    reply_field{.name = "rr",
                .write = [](reply_text& reply, reading const& now) { reply.add_whole(now.rr_ms); },
                .known = [](reading const& now) { return now.rr_ms.has_value(); }},
    reply_field{
        .name = "rmssd",
        .write = [](reply_text& reply, reading const& now) { reply.add_whole(now.rmssd_ms); },
        .known = [](reading const& now) { return now.rmssd_ms.has_value(); }},
    reply_field{.name = "state",
                .write = [](reply_text& reply, reading const& now) { reply.add(word_of(now.now)); },
                .known = [](reading const& /*now*/) { return true; },
                .text = true},
    reply_field{.name = "age",
                .write = [](reply_text& reply, reading const& now) { reply.add_age(now.age_s); },
                .known = [](reading const& now) { return now.age_s.has_value(); }},
    reply_field{
        .name = "battery",
        .write = [](reply_text& reply, reading const& now) { reply.add_battery(now.battery); },
        .known = [](reading const& now) { return now.battery.has_value(); }},
};

void add_plain(reply_text& reply, reading const& now)
{
    if (now.bpm)
        reply.add_whole(now.bpm).add(" bpm");
}

void add_json(reply_text& reply, reading const& now)
{
    bool first = true;
    reply.add("{");
    for (auto const& field : reply_fields) {
        if (!field.in_json || !field.known(now))
            continue;
        reply.add(std::exchange(first, false) ? "\"" : ",\"").add(field.name).add("\":");
        reply.add(field.text ? "\"" : "");
        field.write(reply, now);
        reply.add(field.text ? "\"" : "");
    }
    reply.add("}");
}

// Why there is no rate, in a few words a tooltip shows.
void add_cause(reply_text& told, reading const& now)
{
    switch (now.now) {
    case reading::state::measuring:
        break;
    case reading::state::waiting:
        told.add("no beat yet");
        break;
    case reading::state::no_contact:
        told.add("not on the skin");
        break;
    case reading::state::silent:
        if (now.age_s)
            told.add("no beat for ").add_age(now.age_s).add(" s");
        else
            told.add("no beat for 5 s");
        break;
    case reading::state::away:
        told.add("strap or stream gone");
        break;
    case reading::state::choosing:
        told.add("several straps: name yours");
        break;
    case reading::state::ended:
        told.add("the stream ended");
        break;
    }
}

// Waybar's custom module with "return-type": "json": the state once, as the
// class that the style sheet colours (an "alt" for icons would tell the
// states apart no better, and take the tooltip's room). The tooltip takes
// what there is room for: why there is no rate, else the variability; then
// the battery, then the age.
void add_waybar(reply_text& reply, reading const& now)
{
    reply.add(R"({"text":")").add_whole(now.bpm).add(R"(","class":")").add(word_of(now.now));
    reply.add(R"(","tooltip":")");
    std::array<reply_text, 3> told;
    std::size_t count = 0;
    if (now.now != reading::state::measuring)
        add_cause(told[count++], now);
    else if (now.rmssd_ms)
        told[count++].add("RMSSD ").add_whole(now.rmssd_ms).add(" ms");
    if (now.battery)
        told[count++].add("battery ").add_battery(now.battery).add(" %");
    if (now.age_s && now.now != reading::state::silent)
        told[count++].add_age(now.age_s).add(" s ago");
    constexpr std::string_view ending = "\"}";
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const separator = first ? 0 : 2;
        if (reply.text().size() + separator + told[i].text().size() + ending.size() > reply_limit)
            continue;
        reply.add(first ? "" : ", ").add(told[i].text());
        first = false;
    }
    reply.add(ending);
}

// i3blocks' lines: the full text, the short one and a colour, dim while
// there is no rate, so that the block never vanishes.
void add_i3blocks(reply_text& reply, reading const& now)
{
    if (now.bpm) {
        reply.add_whole(now.bpm).add(" bpm\n").add_whole(now.bpm).add("\n");
        return;
    }
    reply.add(no_value).add(" ").add(word_of(now.now)).add("\n").add(no_value).add("\n#808080");
}

// A whole reply by its name; the first is the default.
struct reply_preset {
    std::string_view name = {};
    void (*write)(reply_text& reply, reading const& now) = nullptr;
    // What --help says of it, if anything.
    std::string_view note = {};
};

constexpr std::array reply_presets = {
    reply_preset{.name = "plain", .write = add_plain, .note = "default, \"72 bpm\""},
    reply_preset{.name = "waybar", .write = add_waybar},
    reply_preset{.name = "i3blocks", .write = add_i3blocks},
    reply_preset{.name = "json", .write = add_json},
};

// "a, b and c", of each row's name as `name_of` makes it.
template <typename Rows, typename Name>
std::string listed(Rows const& rows, Name name_of, std::string_view last_joint)
{
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (auto const& row : rows)
        names.push_back(name_of(row));
    return joined(names, last_joint);
}

std::string braced(reply_field const& field)
{
    return std::string("{").append(field.name).append("}");
}

} // namespace

std::string reply_format::preset_names()
{
    return listed(
        reply_presets, [](reply_preset const& row) { return std::string(row.name); }, " and ");
}

std::string reply_format::field_names()
{
    return listed(reply_fields, braced, ", ");
}

std::vector<std::string_view> reply_format::presets()
{
    std::vector<std::string_view> names;
    names.reserve(reply_presets.size());
    for (auto const& row : reply_presets)
        names.push_back(row.name);
    return names;
}

std::string reply_format::help()
{
    auto const with_note = [](reply_preset const& row) {
        std::string named(row.name);
        if (!row.note.empty())
            named.append(" (").append(row.note).append(")");
        return named;
    };
    return std::string("what a reply says: ")
        .append(listed(reply_presets, with_note, ", "))
        .append(", or a template of ")
        .append(listed(reply_fields, braced, " and "))
        .append(", with \\n for a new line and {{ }} for braces, at most ")
        .append(std::to_string(reply_limit))
        .append(" bytes");
}

result<reply_format> reply_format::parse(std::string_view given)
{
    reply_format format;
    for (std::size_t i = 0; i < reply_presets.size(); ++i)
        if (given == reply_presets[i].name) {
            format.preset_ = i;
            return format;
        }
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
            auto const known = std::ranges::find(reply_fields, name, &reply_field::name);
            if (known == reply_fields.end())
                return failure{std::string("{")
                                   .append(name)
                                   .append("} is no field; the fields are ")
                                   .append(field_names())
                                   .append(", or one of ")
                                   .append(preset_names())};
            flush();
            format.template_.emplace_back(static_cast<std::size_t>(known - reply_fields.begin()));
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

void reply_format::write(reply_text& reply, reading const& now) const
{
    if (!templated_) {
        reply_presets[preset_].write(reply, now);
        return;
    }
    for (auto const& each : template_) {
        if (auto const* literal = std::get_if<std::string>(&each))
            reply.add(*literal);
        else
            reply_fields[std::get<std::size_t>(each)].write(reply, now);
    }
}

std::size_t reply_format::widest() const
{
    reply_text reply;
    write(reply, widest_reading);
    return reply.asked();
}

reply_record reply_format::reply_of(reading const& now) const
{
    reply_text reply;
    write(reply, now);
    reply_record record{};
    auto const text = reply.text();
    std::copy_n(text.begin(), std::min(text.size(), record.size()), record.begin());
    return record;
}
