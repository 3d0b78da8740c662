// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <functional>
#include <vector>

#include <poll.h>

// Everything the service waits on, in one poll: each source names its
// descriptor (or -1 while it is not to be watched), the events it waits for
// and what to do once it is ready. A new source is one more add().
class event_sources {
public:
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
    // Waits until a source is ready or `timeout_ms` has passed (-1: no
    // limit), then runs what the ready ones ask, in the order they were added.
    [[nodiscard]] result<> wait(int timeout_ms);

private:
    std::vector<source> sources_;
    std::vector<pollfd> polled_;
};
