// SPDX-License-Identifier: MIT
#include "sensor/strap.hpp"

#include "sensor/heart_rate_measurement.hpp"
#include "sensor/remembered_strap.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <tuple>
#include <utility>

namespace {

// A measurement stays the reading for this long when no other comes; then
// the strap is silent.
constexpr auto measurement_lasts = std::chrono::seconds(5);
constexpr double measurement_lasts_s = 5;
// How long a strap that is not known to be the owner's is worn before it is
// kept as the owner's.
constexpr auto worn_before_kept = std::chrono::minutes(3);
// The battery is told as it falls through each of these, lowest last, and
// at most this often for each however it flaps; the last is empty.
constexpr std::array<int, 3> battery_lows = {20, 10, 1};
constexpr auto low_told_every = std::chrono::minutes(10);

std::string in_hex(std::span<std::uint8_t const> bytes)
{
    std::string shown;
    for (std::uint8_t const byte : bytes) {
        std::array<char, 4> digits{};
        std::ignore =
            std::snprintf(digits.data(), digits.size(), "%s%02x", shown.empty() ? "" : " ", byte);
        shown += digits.data();
    }
    return shown.empty() ? "no bytes" : shown;
}

} // namespace

strap::strap(bus_handle bus, notices& log, status_teller tell_status, beat_recorder* recorder)
    : gatt_sensor(std::move(bus), heart_rate_profile, log, std::move(tell_status)), entry_(recorder)
{
}

void strap::serve(std::string owner, std::string const& address, bluez_objects const& objects)
{
    if (auto const kept = remembered_strap(); !kept)
        log_.tell("sensor: " + kept.why());
    else
        remembered_ = kept->value_or("");
    link_.serve(std::move(owner), address, remembered_, objects);
}

void strap::on_served(std::string const& address)
{
    std::string const name = address.empty() ? "sensor" : "sensor " + address;
    implausible_rates_.emplace(name, "rate", "rates", rr_interval::kept_rates());
    implausible_intervals_.emplace(name, "RR interval", "RR intervals", rr_interval::kept_range());
}

void strap::on_link_changed()
{
    if (link_.now() == bluez_link::state::notifying) {
        silent_from_ = clock::now() + measurement_lasts;
        silent_ = false;
        changes_.tell(link_.name() + ": measuring",
                      battery_ ? " (battery " + std::to_string(*battery_) + " %)" : std::string());
        if (recorded_as_ != link_.address()) {
            recorded_as_ = link_.address();
            entry_.tell_source(
                link_.name()
                + (link_.device_name().empty() ? "" : " (" + link_.device_name() + ")"));
        }
        if (link_.owners())
            remember();
    } else {
        // What it measured says nothing of the next connection.
        worn_since_.reset();
        latest_bpm_.reset();
        off_chest_ = false;
        entry_.tell_cause(link_.powered_off() ? "bluetooth-off" : "away");
    }
    tell_status();
}

// Kept once, whether or not it can be: the owner's at once, any other
// strap once it has been worn a good while, so that a neighbour's alone in
// reach for a moment never becomes the owner's.
void strap::remember()
{
    if (remembered_ == link_.address())
        return;
    remembered_ = link_.address();
    if (auto kept = remember_strap(remembered_); !kept)
        log_.tell(link_.name() + ": " + kept.why());
}

void strap::tell_status()
{
    gatt_sensor::tell_status(off_chest_ ? "off the chest" : silent_ ? "silent" : "measuring");
}

void strap::advance_to(double elapsed_s)
{
    now_s_ = elapsed_s;
    link_.advance();
    if (link_.now() == bluez_link::state::notifying && !silent_ && silent_from_
        && clock::now() >= *silent_from_) {
        silent_ = true;
        worn_since_.reset();
        changes_.tell(link_.name() + ": silent for 5 s", "; empty replies until it measures again");
        tell_status();
    }
    implausible_rates_->tell(log_);
    implausible_intervals_->tell(log_);
    changes_.tell_held();
}

std::optional<live_source::clock::time_point> strap::next_deadline() const
{
    auto due = gatt_sensor::next_deadline();
    if (link_.now() == bluez_link::state::notifying && !silent_ && silent_from_)
        due = due ? std::min(*due, *silent_from_) : *silent_from_;
    return due;
}

reading strap::reading_at(double elapsed_s)
{
    reading now;
    now.rr_ms = latest_rr_ms_;
    now.rmssd_ms = entry_.rmssd_ms();
    now.battery = battery_;
    if (latest_at_s_)
        now.age_s = elapsed_s - *latest_at_s_;
    if (link_.now() != bluez_link::state::notifying)
        now.now = link_.several_in_reach() ? reading::state::choosing : reading::state::away;
    else if (off_chest_)
        now.now = reading::state::no_contact;
    // Silent as the notice says, though it may not have measured since it
    // connected again.
    else if (silent_ || (latest_bpm_ && now.age_s && *now.age_s > measurement_lasts_s))
        now.now = reading::state::silent;
    else if (!latest_bpm_ || !now.age_s)
        now.now = reading::state::waiting;
    else {
        now.now = reading::state::measuring;
        now.bpm = latest_bpm_;
    }
    return now;
}

// The charge as the strap is found, and as it falls through its lows: a
// fall through several is told once, as the lowest.
void strap::on_battery(int percentage)
{
    auto const now = clock::now();
    bool tell = false;
    for (std::size_t low = 0; low < battery_lows.size(); ++low) {
        auto& told = low_told_[low];
        if (!battery_ || *battery_ <= battery_lows[low] || percentage > battery_lows[low]
            || (told && now - *told < low_told_every))
            continue;
        told = now;
        tell = true;
    }
    battery_ = percentage;
    if (tell)
        log_.tell(link_.name()
                  + (percentage <= battery_lows.back() ? ": battery empty, " : ": battery low, ")
                  + std::to_string(percentage) + " %");
}

void strap::on_value(std::span<std::uint8_t const> value)
{
    auto const measured = parse_heart_rate_measurement(value);
    if (!measured) {
        log_.tell(link_.name() + ": skipped a malformed heart rate measurement (" + in_hex(value)
                  + ")");
        return;
    }
    latest_at_s_ = now_s_;
    silent_from_ = clock::now() + measurement_lasts;
    if (std::exchange(silent_, false)) {
        changes_.tell(link_.name() + ": measuring again");
        tell_status();
    }
    bool const touching = !measured->contact_supported || measured->contact_detected;
    if (off_chest_ != !touching) {
        log_.tell(link_.name()
                  + (touching ? ": touches the skin again" : ": does not touch the skin"));
        off_chest_ = !touching;
        if (off_chest_)
            entry_.tell_cause("no-contact");
        tell_status();
    }
    if (!touching) {
        worn_since_.reset();
        return;
    }
    auto const now = clock::now();
    if (!worn_since_)
        worn_since_ = now;
    else if (now - *worn_since_ >= worn_before_kept)
        remember();
    // A rate of 0 is none yet, no heart's artefact.
    if (measured->rate_bpm == 0)
        latest_bpm_.reset();
    else if (rr_interval::plausible_bpm(measured->rate_bpm))
        latest_bpm_ = measured->rate_bpm;
    else
        implausible_rates_->count(log_);
    bool entered = false;
    for (double const interval_ms : measured->rr_ms) {
        if (!entry_.enter_interval(interval_ms, now_s_)) {
            implausible_intervals_->count(log_);
            continue;
        }
        latest_rr_ms_ = interval_ms;
        entered = true;
    }
    // A measurement without an interval is a beat of its rate alone.
    if (!entered && measured->rr_ms.empty() && latest_bpm_)
        entry_.enter_rate(*latest_bpm_, now_s_);
}

std::optional<double> strap::next_change_s() const
{
    if (!latest_at_s_ || link_.now() != bluez_link::state::notifying || off_chest_)
        return std::nullopt;
    return *latest_at_s_ + measurement_lasts_s;
}
