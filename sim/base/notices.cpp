// SPDX-License-Identifier: MIT
#include "base/notices.hpp"

#include "base/messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// Limits how often lines reach report(), with three separate policies on the steady clock. One
// drops what comes too soon and adds the count to the next line that gets through. Another merges
// repeats by kind and holds them until tell_held() is called at or after next_deadline(), or until
// destruction. The last writes nothing and only answers whether a lasting state is due again. None
// has a timer or a lock of its own, so held lines wait for the owner's call.
constexpr auto least_interval = std::chrono::seconds(1);

// The first reminder's wait, and the longest.
auto const first_reminder_after = [] {
    // A test's seam, since a test may not wait ten minutes.
    char const* seam = std::getenv("HB_SIM_TEST_REMINDER_SECONDS");
    return seam != nullptr ? std::chrono::seconds(std::atoi(seam))
                           : std::chrono::seconds(std::chrono::minutes(10));
}();
constexpr std::chrono::steady_clock::duration longest_reminder_gap = std::chrono::hours(2);

} // namespace

bool notices::ready() const
{
    // The flag is needed because a default last_told_ is the clock's epoch, which may lie less
    // than a second back.
    return !told_ || std::chrono::steady_clock::now() - last_told_ >= least_interval;
}

void notices::tell_left_out()
{
    left_out_ += drain_dropped_lines();
    if (left_out_ > 0)
        report(counted(std::exchange(left_out_, 0), "notice", "notices")
               + " left out at the rate of one a second");
}

void notices::tell(std::string const& text)
{
    left_out_ += drain_dropped_lines();
    if (!ready()) {
        ++left_out_;
        return;
    }
    std::string line = text;
    if (left_out_ > 0)
        line += " (" + counted(left_out_, "earlier notice", "earlier notices") + " left out)";
    report(line);
    // A drop counted here means this very line found no room: it joins the earlier ones, whose
    // count is kept, and the second does not start, so the next call may try at once.
    if (drain_dropped_lines() > 0) {
        ++left_out_;
        return;
    }
    told_ = true;
    last_told_ = std::chrono::steady_clock::now();
    left_out_ = 0;
}

void change_notices::tell(std::string_view change, std::string_view then)
{
    ++changes_;
    auto const now = clock::now();
    // While anything is held, a newcomer queues too, even after the second is over, or it would
    // overtake older changes.
    if (held_.empty() && (!last_told_ || now - *last_told_ >= least_interval)) {
        last_told_ = now;
        write({std::string(change), std::string(then), 1, changes_});
        return;
    }
    auto kind = std::find_if(held_.begin(), held_.end(),
                             [&](held const& each) { return each.change == change; });
    if (kind == held_.end())
        kind = held_.insert(held_.end(), held{std::string(change), {}, 0, 0});
    kind->then = then;
    ++kind->times;
    // The running number of the change, by which write_held() sorts.
    kind->latest = changes_;
}

std::optional<change_notices::clock::time_point> change_notices::next_deadline() const
{
    if (held_.empty() || !last_told_)
        return std::nullopt;
    return *last_told_ + least_interval;
}

void change_notices::tell_held()
{
    auto const due = next_deadline();
    if (!due || clock::now() < *due)
        return;
    write_held();
    last_told_ = clock::now();
}

void change_notices::write_held()
{
    std::sort(held_.begin(), held_.end(),
              [](held const& one, held const& other) { return one.latest < other.latest; });
    for (auto const& told : held_)
        write(told);
    held_.clear();
}

void change_notices::write(held const& told)
{
    std::string line = told.change;
    if (told.times > 1)
        line.append(" ").append(std::to_string(told.times)).append(" times in the last second");
    report(line.append(told.then));
}

bool reminders::due(clock::time_point now)
{
    if (!since_) {
        since_ = now;
        gap_ = first_reminder_after;
        next_ = now + gap_;
        return true;
    }
    if (now < next_)
        return false;
    // Told at 0, 10, 30, 70, 150 and 270 minutes, if asked on time: the gap doubles from 10 to 80,
    // then 160 is cut to 120. Counting from now keeps a late call from setting off a burst.
    gap_ = std::min<clock::duration>(gap_ * 2, longest_reminder_gap);
    next_ = now + gap_;
    return true;
}

std::optional<reminders::clock::time_point> reminders::next() const
{
    if (!since_)
        return std::nullopt;
    return next_;
}

std::string reminders::lasted(clock::time_point now) const
{
    auto const gone = now - since_.value_or(now);
    // Units are cut, not rounded: 119 minutes stays "119 minutes", 120 becomes "2 hours". A state
    // not begun gives "0 s".
    if (auto const hours = std::chrono::duration_cast<std::chrono::hours>(gone).count(); hours >= 2)
        return std::to_string(hours) + " hours";
    if (auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(gone).count();
        minutes > 0)
        return std::to_string(minutes) + " minutes";
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gone).count()) + " s";
}
