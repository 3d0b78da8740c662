// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <optional>

#include <poll.h>

// Something besides the beats and the channels that the service's loop
// waits on, such as a web server: a descriptor (-1 for none, known by its
// number as the loop's every descriptor is), a deadline, and a look at the
// end of every turn.
class loop_guest {
public:
    using clock = std::chrono::steady_clock;

    [[nodiscard]] virtual int descriptor() const = 0;
    [[nodiscard]] virtual short events() const { return POLLIN; }
    virtual void read_input() = 0;
    // When the guest must be looked at again at the latest; none while it
    // waits only on its descriptor.
    [[nodiscard]] virtual std::optional<clock::time_point> next_deadline() const = 0;
    // Each turn, once the heart has taken what has happened.
    virtual void after_turn() = 0;

protected:
    loop_guest() = default;
    loop_guest(loop_guest const&) = default;
    loop_guest& operator=(loop_guest const&) = default;
    ~loop_guest() = default;
};
