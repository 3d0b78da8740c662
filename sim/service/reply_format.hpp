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

    // The presets and fields, each a row of a table: "plain, waybar, i3blocks
    // and json", "{bpm}, {rr}, …", each preset's name, and --help's words
    // for --reply.
    [[nodiscard]] static std::string preset_names();
    [[nodiscard]] static std::string field_names();
    [[nodiscard]] static std::vector<std::string_view> presets();
    [[nodiscard]] static std::string help();

private:
    // A template's parts: text as it stands, and fields by their row.
    using part = std::variant<std::string, std::size_t>;

    void write(reply_text& reply, reading const& now) const;

    // The preset's row, unless templated.
    std::size_t preset_ = 0;
    std::vector<part> template_;
    bool templated_ = false;
};
