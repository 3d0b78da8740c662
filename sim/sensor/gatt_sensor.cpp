// SPDX-License-Identifier: MIT
#include "sensor/gatt_sensor.hpp"

#include "sensor/link/bluez_view.hpp"

#include <algorithm>
#include <utility>

namespace {

// What the start may wait for the Bluetooth service; while serving, nothing
// waits for it.
constexpr auto start_call_takes = std::chrono::seconds(5);

} // namespace

// `changes_` is declared before `link_`, so it exists when the link takes its reference. The link
// also stores `*this` while the face is not yet built, and its constructor calls nothing on it.
// `profile` is kept by reference and must outlive the sensor.
gatt_sensor::gatt_sensor(bus_handle bus, gatt_profile const& profile, notices& log,
                         status_teller tell_status)
    : log_(log), link_(std::move(bus), profile, log, changes_, *this), profile_(profile),
      tell_status_(std::move(tell_status))
{
}

void gatt_sensor::serve(std::string owner, std::string const& address, bluez_objects const& objects)
{
    link_.serve(std::move(owner), address, {}, objects);
}

void gatt_sensor::read_input(double elapsed_s)
{
    // The time is set first, since reading messages calls back into the face, which is then to see
    // the time of this input.
    now_s_ = elapsed_s;
    // Only a limited batch of messages is taken here; the link's timed looks and reminders run in
    // its `advance()`.
    link_.read_messages();
}

std::optional<live_source::clock::time_point> gatt_sensor::next_deadline() const
{
    auto due = changes_.next_deadline();
    // The earlier of the two counts: with one due in 8 s and the other in 5 s, the loop wakes
    // after 5 s. With neither, there is no deadline.
    if (auto const linked = link_.next_deadline())
        due = due ? std::min(*due, *linked) : *linked;
    return due;
}

void gatt_sensor::tell_status(char const* measuring)
{
    if (!tell_status_)
        return;
    std::string said = "away";
    switch (link_.now()) {
    case bluez_link::state::away:
        break;
    // BlueZ's answer tells what comes next; until then, what was is.
    case bluez_link::state::looking:
        // `status_told_` stays as it is, so the regular looks of a device that is away do not
        // alternate in the status.
        return;
    case bluez_link::state::discovering:
        said = link_.several_in_reach() ? std::string("several ")
                                              .append(profile_.kind)
                                              .append("s in reach, none of "
                                                      "them yours")
                                        : std::string("looking for a ").append(profile_.kind);
        break;
    // A sensor out of reach is tried again and again: it stays away until
    // one of the tries connects it.
    case bluez_link::state::connecting:
        // The name is part of the comparison: a search that was told away as "sensor" and then
        // finds a device has a new name, so its connecting is told.
        if (status_told_ == link_.name() + ": away")
            return;
        said = "connecting";
        break;
    case bluez_link::state::waiting_for_services:
        said = "connected, waiting for its services";
        break;
    case bluez_link::state::subscribing:
        said = "asking for its measurements";
        break;
    case bluez_link::state::notifying:
        said = measuring;
        break;
    }
    std::string status = link_.name() + ": " + said;
    // Every change of the link may end up here, so only a text that differs from the last one goes
    // out. It is told before the move, which leaves `status` without its text.
    if (status != status_told_) {
        tell_status_(status);
        status_told_ = std::move(status);
    }
}

result<opened_source> open_gatt_sensor(gatt_profile const& profile,
                                       std::optional<std::string> const& address,
                                       gatt_sensor_maker const& make)
{
    auto bus = open_system_bus();
    if (!bus)
        return bus.failed();
    auto sensor = make(std::move(*bus));
    // Listening begins before BlueZ is asked, so a change made after its answer still arrives as a
    // signal. `make` must not return null.
    if (auto listening = sensor->link().listen(); !listening)
        return listening.failed();
    auto const bluez = ask_bluez(sensor->link().bus(), profile,
                                 std::chrono::steady_clock::now() + start_call_takes);
    if (!bluez)
        return bluez.failed();
    auto const served = chosen_address(profile, bluez->objects.devices, address);
    if (!served)
        return served.failed();
    sensor->serve(bluez->owner, *served, bluez->objects);
    // Taken before `sensor` is moved from; it points into the object that `beats` owns and is
    // valid only as long as that.
    live_source* const live = sensor.get();
    // An empty address leaves the search to the link. The names below are fixed now, while
    // `link_.name()` changes once a device is found.
    bool const looking = served->empty();
    return opened_source{.beats = std::move(sensor),
                         .live = live,
                         .name = looking ? "sensor" : "sensor " + *served,
                         .recorded_from = looking ? profile.unnamed : "sensor " + *served};
}
