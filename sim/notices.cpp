// SPDX-License-Identifier: MIT
#include "notices.hpp"

#include "messages.hpp"

#include <tuple>

#include <poll.h>
#include <unistd.h>

namespace {

// Puts at most one notice a second on standard error, asking poll first without waiting, and
// counts those it drops until the next that goes out can tell their number.
constexpr auto least_interval = std::chrono::seconds(1);

} // namespace

bool notices::ready() const
{
    // Before the first notice there is no time to compare with, so told_ alone lets it through.
    return !told_ || std::chrono::steady_clock::now() - last_told_ >= least_interval;
}

void notices::tell(std::string const& text)
{
    auto const now = std::chrono::steady_clock::now();
    // A line this short fits in one write wherever poll sees room.
    pollfd room{STDERR_FILENO, POLLOUT, 0};
    if (!ready() || poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
        ++left_out_;
        return;
    }
    std::string line = std::string(program_prefix) + text;
    if (left_out_ > 0)
        line += " (" + std::to_string(left_out_) + " earlier notices left out)";
    line += '\n';
    std::ignore = write(STDERR_FILENO, line.data(), line.size());
    told_ = true;
    last_told_ = now;
    left_out_ = 0;
}
