// SPDX-License-Identifier: MIT
#pragma once

#include "heart/beat.hpp"
#include "heart/reading.hpp"

#include <chrono>
#include <optional>

#include <poll.h>

// Where the service's readings come from: a beat train on the service's
// clock, or a live source that pushes beats as they arrive. Times are
// seconds after serving began and never go back.
class heart {
public:
    heart() = default;
    heart(heart const&) = delete;
    heart& operator=(heart const&) = delete;
    virtual ~heart() = default;

    // Takes what has happened by this time.
    virtual void advance_to(double elapsed_s) = 0;
    // What the heart tells at this time: its rate while it measures, for
    // which the plain reply is empty otherwise.
    [[nodiscard]] virtual reading reading_at(double elapsed_s) = 0;
    // Each beat that enters from now on goes to `listener` too, which must
    // outlive the heart.
    virtual void listen(beat_listener& listener) = 0;
    // When the reading next changes with no input, in seconds after serving
    // began: a train's next beat, the silence after a live source's latest;
    // none while only input can change it.
    [[nodiscard]] virtual std::optional<double> next_change_s() const = 0;
    // Serving stopped at this time: what a recording is owed is written.
    virtual void finish(double /*elapsed_s*/) {}
};

// What a live source needs of the service's loop besides its readings: a
// descriptor to wait on and a time by which to be looked at again. Once
// either comes, the loop calls read_input() or advance_to().
class live_source {
public:
    using clock = std::chrono::steady_clock;

    live_source() = default;
    live_source(live_source const&) = delete;
    live_source& operator=(live_source const&) = delete;
    virtual ~live_source() = default;

    // The descriptor to wait on, -1 for none, and the events it waits for.
    // The loop knows a descriptor by its number: a source that replaces its
    // descriptor opens the new one before it closes the old, or shows -1
    // for a turn in between, so that the number never comes back as another
    // file's.
    [[nodiscard]] virtual int descriptor() const = 0;
    [[nodiscard]] virtual short events() const { return POLLIN; }
    virtual void read_input(double elapsed_s) = 0;
    // When the source must be looked at again at the latest; none while it
    // waits only on its descriptor.
    [[nodiscard]] virtual std::optional<clock::time_point> next_deadline() const = 0;
    // Whether the source has ended for good, which ends the service, as a
    // pipeline's end does.
    [[nodiscard]] virtual bool ended() const { return false; }
};
