// SPDX-License-Identifier: MIT
#pragma once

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
    // The reading at this time in beats per minute, or none, for which
    // the reply is empty.
    [[nodiscard]] virtual std::optional<double> reading_at(double elapsed_s) = 0;

    // A live source's descriptor for the service to wait on, -1 for none,
    // the events it waits for, and what to do once it is ready.
    [[nodiscard]] virtual int descriptor() const { return -1; }
    [[nodiscard]] virtual short events() const { return POLLIN; }
    virtual void take_input(double /*elapsed_s*/) {}
    // How long the service may wait before the source must look again; -1
    // for as long as it likes.
    [[nodiscard]] virtual int next_look_ms() const { return -1; }
};
