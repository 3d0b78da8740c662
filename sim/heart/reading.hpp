// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <optional>
#include <string_view>

// What the heart tells at a time: what a reply shows.
struct reading {
    // One word a status bar can act on.
    enum class state {
        measuring,
        // No beat yet.
        waiting,
        // The strap says it does not touch the skin.
        no_contact,
        // No beat for a while.
        silent,
        // The strap, or the followed file, is gone.
        away,
        // Several straps in reach, none of them the owner's: the owner is to
        // name theirs.
        choosing,
        // The stream ended.
        ended,
    };
    state now = state::waiting;
    // The rate in beats per minute, only while measuring.
    std::optional<double> bpm = {};
    // The latest RR interval, and the variability of the last minute's.
    std::optional<double> rr_ms = {};
    std::optional<double> rmssd_ms = {};
    // Seconds since the latest beat, or a strap's latest measurement.
    std::optional<double> age_s = {};
    // The strap's charge in per cent, where it is known.
    std::optional<int> battery = {};
    // A reply of them all in JSON, each at its widest, takes the whole 80
    // bytes a reply holds: a new one takes the place of one there, or stays
    // out of JSON (reply_format's table of fields says which).
};

// Every state, for what is made for each.
inline constexpr std::array every_state = {
    reading::state::measuring, reading::state::waiting, reading::state::no_contact,
    reading::state::silent,    reading::state::away,    reading::state::choosing,
    reading::state::ended,
};

// The state as replies and the web page write it.
[[nodiscard]] constexpr std::string_view word_of(reading::state state)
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
    case reading::state::choosing:
        return "choose";
    case reading::state::ended:
        return "ended";
    }
    return "away";
}
