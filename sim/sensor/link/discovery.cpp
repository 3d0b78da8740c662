// SPDX-License-Identifier: MIT
#include "sensor/link/discovery.hpp"

#include "sensor/link/bluez_calls.hpp"

#include <algorithm>
#include <tuple>

// Keeps one entry per BlueZ adapter and moves its session between none, asked and running.
// Listings and property changes maintain the entries, and start() asks each powered adapter
// without a session to discover. The answer comes later to on_started(), which settles the session
// as running or back to none. stop() and forget_sessions() both clear sessions, but only stop()
// tells BlueZ.
void discovery::apply_adapters(std::vector<bluez_adapter> const& adapters)
{
    std::erase_if(adapters_, [&](auto const& known) {
        return std::ranges::none_of(adapters,
                                    [&](auto const& listed) { return listed.path == known->path; });
    });
    for (auto const& listed : adapters) {
        add(listed);
        if (!listed.powered)
            find(listed.path)->now = adapter::session::none;
    }
}

void discovery::add(bluez_adapter const& listed)
{
    // An adapter listed again only has its power updated, so a session asked or running on it
    // survives a fresh listing.
    if (auto* known = find(listed.path)) {
        known->powered = listed.powered;
        return;
    }
    // Held by pointer because start() hands the adapter's address to a pending call; growing the
    // vector must not move it.
    auto& added = *adapters_.emplace_back(std::make_unique<adapter>());
    added.path = listed.path;
    added.powered = listed.powered;
}

void discovery::remove(std::string const& path)
{
    std::erase_if(adapters_, [&](auto const& known) { return known->path == path; });
}

bool discovery::knows(std::string const& path) const
{
    return std::ranges::any_of(adapters_, [&](auto const& known) { return known->path == path; });
}

discovery::adapter* discovery::find(std::string const& path)
{
    auto const known =
        std::ranges::find_if(adapters_, [&](auto const& each) { return each->path == path; });
    return known == adapters_.end() ? nullptr : known->get();
}

void discovery::apply_change(std::string const& path, adapter_change const& change)
{
    auto* known = find(path);
    if (known == nullptr)
        return;
    // A change that says nothing of power leaves the known value as it was.
    if (change.powered)
        known->powered = *change.powered;
    // Switched off, or no longer discovering for anyone: hb_sim's discovery
    // has ended too. One asked for is told by its answer.
    if (change.powered == false
        || (change.discovering == false && known->now == adapter::session::running)) {
        known->now = adapter::session::none;
        known->asked.reset();
    }
}

bool discovery::any_powered() const
{
    return std::ranges::any_of(adapters_, [](auto const& known) { return known->powered; });
}

bool discovery::powered_adapter_of(std::string const& device_path) const
{
    return std::ranges::any_of(adapters_, [&](auto const& known) {
        // The slash keeps one adapter's path from matching a longer one: ".../hci1/" does not
        // begin ".../hci10/dev_X".
        return known->powered && device_path.starts_with(known->path + "/");
    });
}

void discovery::start(sd_bus* bus)
{
    for (auto const& known : adapters_) {
        // Skipping asked as well as running lets start() be called repeatedly without a second
        // request.
        if (!known->powered || known->now != adapter::session::none)
            continue;
        known->asked = start_discovery(bus, known->path.c_str(), profile_, on_started, known.get());
        // If the call could not be made, the session stays none and the next start() tries again.
        if (known->asked)
            known->now = adapter::session::asked;
    }
}

// A discovery that this client runs already answers InProgress; any other
// refusal, as NotReady while the adapter is switched on, is asked again.
int discovery::on_started(sd_bus_message* reply, void* self, sd_bus_error* /*unused*/)
{
    auto& asked = *static_cast<adapter*>(self);
    bool const refused =
        sd_bus_message_is_method_error(reply, nullptr) != 0
        && sd_bus_message_is_method_error(reply, "org.bluez.Error.InProgress") == 0;
    asked.now = refused ? adapter::session::none : adapter::session::running;
    asked.asked.reset();
    return 0;
}

void discovery::stop(sd_bus* bus)
{
    for (auto const& known : adapters_) {
        if (known->now == adapter::session::none)
            continue;
        // The slot goes first, so that a late answer to StartDiscovery cannot mark the session
        // running again.
        known->asked.reset();
        known->now = adapter::session::none;
        // Sent for a start still unanswered too, since BlueZ may already have acted on it.
        std::ignore = sd_bus_call_method_async(bus, nullptr, bluez_name, known->path.c_str(),
                                               bluez_adapter_interface, "StopDiscovery",
                                               ignore_answer, nullptr, "");
    }
}

void discovery::forget_sessions()
{
    for (auto const& known : adapters_) {
        known->asked.reset();
        known->now = adapter::session::none;
    }
}
