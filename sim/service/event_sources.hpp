// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <poll.h>

// Everything the service waits on, in one epoll set: each source names its
// descriptor (or -1 while it is not to be watched), the events it waits for
// (poll's) and what to do once it is ready. A new source is one more add().
//
// The set is told only of changes, so that a turn in which no source
// changes costs one call. A descriptor is known by its number: a source
// that replaces one opens the new one before it closes the old, or shows -1
// for a turn in between. The deadline is a timer descriptor in the set, set
// again only when the deadline moves or has come: a wait with a timeout
// would set and cancel a timer at every call.
class event_sources {
public:
    using clock = std::chrono::steady_clock;

    struct source {
        std::function<int()> descriptor;
        std::function<short()> events;
        std::function<void()> on_ready;
    };

    event_sources() = default;
    event_sources(event_sources const&) = delete;
    event_sources& operator=(event_sources const&) = delete;
    ~event_sources();

    // The events of a source that always waits for the same.
    static std::function<short()> always(short events)
    {
        return [events] { return events; };
    }

    void add(source watched) { sources_.push_back({std::move(watched)}); }
    // Waits until a source is ready or the deadline has come (none: no
    // limit), then runs what the ready ones ask, in the order they were added.
    [[nodiscard]] result<> wait(std::optional<clock::time_point> deadline);

private:
    struct watched {
        source what;
        // As the epoll set has it.
        int descriptor = -1;
        std::uint32_t events = 0;
        bool ready = false;
    };
    [[nodiscard]] result<> open_set();
    [[nodiscard]] result<> tell_changes();
    [[nodiscard]] result<> set_timer(std::optional<clock::time_point> deadline,
                                     clock::time_point now);

    std::vector<watched> sources_;
    int epoll_ = -1;
    int timer_ = -1;
    // When the timer goes off; none while it is stopped.
    std::optional<clock::time_point> timer_due_;
};
