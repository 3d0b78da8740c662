// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "heart/reading.hpp"
#include "service/reply_queue.hpp"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A reply as it is made.
class reply_text;

// What a reply says of a reading, in the shape its reader asked for with
// --reply: the plain "72 bpm" (empty without a rate), a status bar's
// (waybar's JSON object, i3blocks' lines), a JSON object of the fields that
// have a value, or a template of the user's own such as "♥ {bpm}". Every
// reply fits the channel: a format that could give more than a reply holds
// is refused when it is given.
class reply_format {
public:
    // The default: what hb_sim always replied.
    reply_format() = default;
    [[nodiscard]] static result<reply_format> parse(std::string_view given);

    [[nodiscard]] reply_record reply_of(reading const& now) const;
    // The longest a reply of this format can be, every field at its widest.
    [[nodiscard]] std::size_t widest() const;

    // What --help and the refusals list.
    static constexpr char presets[] = "plain, waybar, i3blocks and json";
    static constexpr char fields[] = "{bpm}, {rr}, {rmssd}, {state}, {age}, {battery}";

private:
    enum class preset { plain, waybar, i3blocks, json };
    enum class field { bpm, rr, rmssd, state, age, battery };
    // A template's parts: text as it stands, and fields.
    using part = std::variant<std::string, field>;

    void write(reply_text& reply, reading const& now) const;

    preset preset_ = preset::plain;
    std::vector<part> template_;
    bool templated_ = false;
};
