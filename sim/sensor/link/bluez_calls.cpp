// SPDX-License-Identifier: MIT
#include "sensor/link/bluez_calls.hpp"

#include "sensor/link/bluez_objects.hpp"

#include <vector>

int ignore_answer(sd_bus_message* /*answer*/, void* /*userdata*/, sd_bus_error* /*error*/)
{
    return 0;
}

slot_handle call_bluez(sd_bus* bus, char const* path, char const* interface, char const* member,
                       sd_bus_message_handler_t answered, void* userdata, std::uint64_t timeout_us)
{
    sd_bus_message* made = nullptr;
    if (sd_bus_message_new_method_call(bus, &made, bluez_name, path, interface, member) < 0)
        return nullptr;
    // Releases this function's reference on either return; sd-bus holds its own while it needs the
    // message.
    message_handle const message(made);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_async(bus, &slot, message.get(), answered, userdata, timeout_us) < 0)
        return nullptr;
    return slot_handle(slot);
}

slot_handle start_discovery(sd_bus* bus, char const* adapter, gatt_profile const& profile,
                            sd_bus_message_handler_t answered, void* userdata,
                            std::uint64_t timeout_us)
{
    sd_bus_message* made = nullptr;
    if (sd_bus_message_new_method_call(bus, &made, bluez_name, adapter, bluez_adapter_interface,
                                       "SetDiscoveryFilter")
        < 0)
        return nullptr;
    message_handle const filter(made);
    // Two dictionary entries: "UUIDs" holds an array of one string, "Transport" a string. The
    // counts must match the arguments that follow.
    int step = sd_bus_message_append(made, "a{sv}", 2, "UUIDs", "as", 1, profile.service_uuid,
                                     "Transport", "s", "le");
    // With neither slot nor handler, nothing is kept for the answer. Being sent first on the same
    // connection, the filter reaches BlueZ before StartDiscovery does.
    if (step >= 0)
        step = sd_bus_call_async(bus, nullptr, made, nullptr, nullptr, timeout_us);
    if (step < 0)
        return nullptr;
    return call_bluez(bus, adapter, bluez_adapter_interface, "StartDiscovery", answered, userdata,
                      timeout_us);
}

namespace {

// An error or a timeout is delivered as an answer too, so a refused call also counts down.
int count_answer(sd_bus_message* /*answer*/, void* awaited, sd_bus_error* /*unused*/)
{
    --*static_cast<int*>(awaited);
    return 0;
}

} // namespace

void process_bus_until(sd_bus* bus, std::chrono::steady_clock::time_point until,
                       bool (*done)(void const* state), void const* state)
{
    using clock = std::chrono::steady_clock;
    for (auto now = clock::now(); now < until && (done == nullptr || !done(state));
         now = clock::now()) {
        int const processed = sd_bus_process(bus, nullptr);
        if (processed < 0)
            return;
        // More may be queued already, so `done` and the time are checked again without waiting.
        if (processed > 0)
            continue;
        auto const left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        // Waits no longer than the time left; `sd_bus_process` then takes what woke it. Handlers
        // of other calls and signals on this bus run here as well.
        if (sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0)
            return;
    }
}

void call_bluez_and_wait(sd_bus* bus, std::span<bluez_call const> calls,
                         std::chrono::steady_clock::duration takes)
{
    // Declared before `sent`, so it outlives the slots: on return they go first, which cancels
    // unanswered calls before the counter they point to is gone.
    int awaited = 0;
    std::vector<slot_handle> sent;
    for (auto const& [path, interface, member] : calls)
        if (auto call = call_bluez(bus, path.c_str(), interface, member, count_answer, &awaited)) {
            sent.push_back(std::move(call));
            // Only calls that were sent count: of three with one failing, two are awaited. No
            // answer can be counted before this, since handlers run only in `process_bus_until`.
            // With none sent, the wait ends at once.
            ++awaited;
        }
    process_bus_until(
        bus, std::chrono::steady_clock::now() + takes,
        [](void const* left) { return *static_cast<int const*>(left) == 0; }, &awaited);
}
