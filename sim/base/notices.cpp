// SPDX-License-Identifier: MIT
#include "base/notices.hpp"

#include "base/messages.hpp"

#include <utility>

namespace {

// Limits notices by a steady clock and counts those not written. Of three told within a second,
// the first is written and two are counted, and the next one after that second ends with "(2
// earlier notices left out)".
constexpr auto least_interval = std::chrono::seconds(1);

} // namespace

bool notices::ready() const
{
    return !told_ || std::chrono::steady_clock::now() - last_told_ >= least_interval;
}

void notices::tell_left_out()
{
    left_out_ += take_dropped_lines();
    if (left_out_ > 0)
        report(counted(std::exchange(left_out_, 0), "notice", "notices")
               + " left out at the rate of one a second");
}

void notices::tell(std::string const& text)
{
    left_out_ += take_dropped_lines();
    if (!ready()) {
        ++left_out_;
        return;
    }
    std::string line = text;
    if (left_out_ > 0)
        line += " (" + counted(left_out_, "earlier notice", "earlier notices") + " left out)";
    report(line);
    // If this line itself was dropped, the time is not set, so the next notice may try at once and
    // still carries the count.
    if (take_dropped_lines() > 0) {
        ++left_out_;
        return;
    }
    told_ = true;
    last_told_ = std::chrono::steady_clock::now();
    left_out_ = 0;
}
