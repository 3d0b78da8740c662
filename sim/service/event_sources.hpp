// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <poll.h>

// Everything the service waits on, in one poll: each source names its
// descriptor (or -1 while it is not to be watched), the events it waits for
// and what to do once it is ready. A new source is one more add().
class event_sources {
public:
    using clock = std::chrono::steady_clock;

    struct source {
        std::function<int()> descriptor;
        std::function<short()> events;
        std::function<void()> on_ready;
    };

    // The events of a source that always waits for the same.
    static std::function<short()> always(short events)
    {
        return [events] { return events; };
    }

    void add(source watched) { sources_.push_back(std::move(watched)); }
    // Waits until a source is ready or the deadline has come (none: no
    // limit), then runs what the ready ones ask, in the order they were added.
    [[nodiscard]] result<> wait(std::optional<clock::time_point> deadline);

private:
    std::vector<source> sources_;
    std::vector<pollfd> polled_;
};
