// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// What happens while serving, told where the messages go without ever
// holding the service up: at most one line a second, the next one counting
// those left out in between, those that found no room among them.
class notices {
public:
    void tell(std::string const& text);
    // Whether a line told now would be written, as far as the rate goes.
    [[nodiscard]] bool ready() const;
    // Tells how many were left out since the last line, at the stop.
    void tell_left_out();

private:
    std::chrono::steady_clock::time_point last_told_{};
    bool told_ = false;
    std::size_t left_out_ = 0;
};
