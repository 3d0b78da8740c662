// SPDX-License-Identifier: MIT
#include "sensor/link/device_search.hpp"

#include "base/messages.hpp"
#include "sensor/link/device_choice.hpp"

#include <algorithm>

namespace {

// So many devices at most are asked about at once; those beyond are found
// at the next look.
constexpr std::size_t asked_at_most = 16;
// So many devices are kept as candidates, whatever a crowd of impostors
// says; the owner's is always kept.
constexpr std::size_t candidates_at_most = 256;
// So many of several devices are named in a notice, the strongest.
constexpr std::size_t listed_at_most = 5;

} // namespace

void device_search::tell_looking(std::string const& name, bool named)
{
    auto const now = clock::now();
    // Read before due() is asked, as it picks the wording: the first notice says what is looked
    // for, the later ones add how long it has lasted.
    bool const begins = !told_.begun();
    if (!told_.due(now))
        return;
    if (begins)
        report(named ? name + ": not known yet; looking for it"
                     : name + ": looking for a " + profile_.kind);
    else
        report((named ? name + ": still looking for it"
                      : name + ": still looking for a " + profile_.kind)
               + ", " + told_.lasted(now));
}

std::optional<device_search::clock::time_point> device_search::next_reminder() const
{
    return told_.next();
}

// Forgets also what was told, so that the next search tells its crowd afresh, even if it is the
// same one.
void device_search::end()
{
    told_.end();
    listed_.clear();
    waited_past_.clear();
    several_ = false;
    candidates_.clear();
    asked_.clear();
}

// Keeps `listed_` and `waited_past_`, unlike end(), so that the same devices found again in a new
// window are not told again. Clearing `asked_` releases its slots, which cancels the calls still
// pending.
void device_search::begin_window()
{
    several_ = false;
    candidates_.clear();
    asked_.clear();
}

bool device_search::apply_seen(bluez_device const& device, std::string const& preferred)
{
    bool const owned = is_owned(device, preferred);
    // Entries go by path, so a device that two adapters know has two. A known one is refreshed
    // even when the list is full; a new one then enters only if it is the owner's, so the list can
    // grow past its limit by those.
    if (auto* known = candidate(device.path))
        *known = device;
    else if (candidates_.size() < candidates_at_most || owned)
        candidates_.push_back(device);
    // True only for the owner's device with a signal, that is, one in reach; the owner's without a
    // signal is kept but gives false.
    return device.rssi && owned;
}

void device_search::remove(std::string const& path)
{
    std::erase_if(candidates_, [&](bluez_device const& seen) { return seen.path == path; });
}

// The pointer is into `candidates_` and holds only until that list next changes.
bluez_device* device_search::candidate(std::string const& path)
{
    auto const known = std::ranges::find(candidates_, path, &bluez_device::path);
    return known == candidates_.end() ? nullptr : &*known;
}

namespace {

// The addresses of the devices, sorted, as one text.
std::string addresses_of(std::vector<bluez_device const*> const& devices)
{
    std::vector<std::string> addresses;
    addresses.reserve(devices.size());
    for (auto const* device : devices)
        addresses.push_back(device->address);
    // The order by signal is dropped, so that the text changes only when the set of devices does:
    // devices B and A give "A B " whichever is the stronger.
    std::ranges::sort(addresses);
    std::string which;
    for (auto const& address : addresses)
        which.append(address).append(" ");
    return which;
}

} // namespace

void device_search::tell_waiting(std::vector<bluez_device const*> const& others,
                                 std::string const& preferred)
{
    std::string const which = addresses_of(others);
    // An empty list leaves `waited_past_` as it was, so that devices which vanish and come back
    // unchanged are not told twice.
    if (others.empty() || which == waited_past_)
        return;
    waited_past_ = which;
    changes_.tell(std::string("sensor: waiting for your ") + profile_.kind
                      + (preferred.empty() ? std::string(" (paired or trusted)")
                                           : " " + preferred + " (served before)")
                      + "; " + counted(others.size(), "other", "others") + " in reach, not taken",
                  std::string("; to serve another: hb_sim ")
                      .append(profile_.serve_option)
                      .append(" ADDRESS (hb_sim ")
                      .append(profile_.list_option)
                      .append(" lists them)"));
}

std::optional<bluez_device> device_search::choose(std::string const& preferred)
{
    // The choice points into `candidates_`, which must not change while it is in use; the caller
    // is given a copy.
    auto const choice = choose_device(candidates_, preferred);
    // Set before the returns below, so that it is right for this look also when a device is taken
    // or nothing new is told.
    several_ = !choice.several.empty();
    if (choice.taken != nullptr)
        return *choice.taken;
    tell_waiting(choice.waiting, preferred);
    // Told again only when other devices are in reach, not as their signals
    // change; a crowd is cut to its strongest.
    std::string const which = addresses_of(choice.several);
    if (choice.several.empty() || which == listed_)
        return std::nullopt;
    listed_ = which;
    std::string listed;
    // The list is strongest first, so the first five are the ones to name. Of 7 devices five are
    // named, followed by "and 2 more".
    for (std::size_t i = 0; i < choice.several.size() && i < listed_at_most; ++i) {
        auto const* device = choice.several[i];
        listed += (listed.empty() ? "" : ", ") + device->address;
        if (!device->name.empty())
            listed.append(" ").append(device->name);
        if (device->rssi)
            listed.append(" ").append(std::to_string(*device->rssi)).append(" dBm");
    }
    if (choice.several.size() > listed_at_most)
        listed.append(" and ")
            .append(std::to_string(choice.several.size() - listed_at_most))
            .append(" more");
    changes_.tell(
        std::string("sensor: several ") + profile_.kind
            + "s in reach, none of them yours: " + listed,
        std::string("; to serve yours: hb_sim ").append(profile_.serve_option).append(" ADDRESS"));
    return std::nullopt;
}

bool device_search::may_ask(std::string const& path) const
{
    // A path is refused while its earlier call is still unanswered; once answered() has removed
    // it, it may be asked again.
    return asked_.size() < asked_at_most
           && std::ranges::none_of(asked_, [&](auto const& each) { return each.first == path; });
}

void device_search::asked(std::string const& path, slot_handle call)
{
    // Holding the slot keeps the call alive, and its address is how answered() later finds the
    // path.
    asked_.emplace_back(path, std::move(call));
}

std::optional<std::string> device_search::answered(sd_bus_slot const* slot)
{
    auto const asked =
        std::ranges::find_if(asked_, [&](auto const& each) { return each.second.get() == slot; });
    // None for a slot that is not among those asked, which the caller can then tell from a real
    // answer.
    if (asked == asked_.end())
        return std::nullopt;
    // Moved out first, since erasing the entry destroys its path along with the slot.
    std::string path = asked->first;
    // The slot is released within its own answer, which sd-bus allows.
    asked_.erase(asked);
    return path;
}
