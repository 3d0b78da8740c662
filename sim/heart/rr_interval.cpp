// SPDX-License-Identifier: MIT
#include "heart/rr_interval.hpp"

#include "base/messages.hpp"

#include <utility>

namespace rr_interval {

// Words the bounds for messages and gathers skipped values into shared notices, after checking at
// compile time that both sets of bounds agree: 60000 / 273 is 219.8 bpm, within 220, while 272
// would give 220.6.
static_assert(60000 / shortest_ms <= highest_bpm && 60000 / (shortest_ms - 1) > highest_bpm);
static_assert(60000 / longest_ms == lowest_bpm);

std::string kept_range()
{
    return std::to_string(std::lround(shortest_ms)) + " to "
           + std::to_string(std::lround(longest_ms)) + " ms";
}

std::string kept_rates()
{
    return std::to_string(std::lround(lowest_bpm)) + " to "
           + std::to_string(std::lround(highest_bpm)) + " bpm";
}

skipped::skipped(std::string source, char const* one, char const* many, std::string outside)
    : source_(std::move(source)), one_(one), many_(many), outside_(std::move(outside))
{
}

void skipped::count(notices& log)
{
    ++untold_;
    tell(log);
}

void skipped::tell(notices& log)
{
    // Until the log is ready the count keeps growing, and a later call tells it all at once.
    if (untold_ == 0 || !log.ready())
        return;
    log.tell(source_ + ": skipped " + counted(untold_, one_, many_) + " outside " + outside_);
    untold_ = 0;
}

} // namespace rr_interval
