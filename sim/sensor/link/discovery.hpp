// SPDX-License-Identifier: MIT
#pragma once

#include "sensor/link/bluez_objects.hpp"
#include "sensor/link/bus.hpp"
#include "sensor/link/gatt_profile.hpp"

#include <memory>
#include <string>
#include <vector>

// The adapters that BlueZ has, and the discovery that hb_sim runs on each.
// An adapter discovers for hb_sim only once StartDiscovery has answered
// without error, and only while its Discovering stays true: BlueZ ends
// every client's discovery when an adapter is switched off. A refused start
// is asked again at the next start().
class discovery {
public:
    explicit discovery(gatt_profile const& profile) : profile_(profile) {}

    // The adapters as BlueZ's objects list them; what runs on those that are
    // still there is kept.
    void apply_adapters(std::vector<bluez_adapter> const& adapters);
    void add(bluez_adapter const& adapter);
    void remove(std::string const& path);
    // Whether the adapter is one of those known.
    [[nodiscard]] bool knows(std::string const& path) const;
    // Applies a change of the adapter's properties.
    void apply_change(std::string const& path, adapter_change const& change);
    [[nodiscard]] bool any() const { return !adapters_.empty(); }
    [[nodiscard]] bool any_powered() const;
    [[nodiscard]] bool powered_adapter_of(std::string const& device_path) const;

    // Has each powered adapter that does not discover for hb_sim yet start.
    void start(sd_bus* bus);
    // Ends what runs, or was asked, on each adapter.
    void stop(sd_bus* bus);
    // Forgets every session, as when the bus itself has gone.
    void forget_sessions();

private:
    struct adapter {
        std::string path;
        bool powered = false;
        enum class session { none, asked, running } now = session::none;
        slot_handle asked;
    };

    static int on_started(sd_bus_message* reply, void* self, sd_bus_error* /*unused*/);
    adapter* find(std::string const& path);

    gatt_profile const& profile_;
    std::vector<std::unique_ptr<adapter>> adapters_;
};
