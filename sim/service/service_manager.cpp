// SPDX-License-Identifier: MIT
#include "service/service_manager.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#if HB_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

void notify(std::string const& state)
{
#if HB_WITH_SYSTEMD
    std::ignore = sd_notify(0, state.c_str());
#else
    std::ignore = state;
#endif
}

// The status lines at a steady pace: two at once, as a strap that is away
// makes at each look for it ("connecting", then "away"), then one a second.
class paced_status : public loop_guest {
public:
    static constexpr double burst = 2;
    static constexpr auto every = std::chrono::seconds(1);

    void tell(std::string_view status)
    {
        held_ = std::string(status);
        if (allowance(clock::now()) >= 1)
            tell_held();
    }
    void told_ready(std::string_view status)
    {
        told_ = status;
        held_.reset();
    }
    void tell_held()
    {
        if (!held_)
            return;
        if (*held_ != told_) {
            notify("STATUS=" + *held_);
            told_ = *held_;
            allowance_ = allowance(clock::now()) - 1;
            counted_at_ = clock::now();
        }
        held_.reset();
    }

    [[nodiscard]] int descriptor() const override { return -1; }
    void read_input() override {}
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override
    {
        if (!held_)
            return std::nullopt;
        return counted_at_
               + std::chrono::duration_cast<clock::duration>(
                   std::chrono::duration<double>(std::max(0.0, 1 - allowance_)) * every.count());
    }
    void after_turn() override
    {
        if (held_ && allowance(clock::now()) >= 1)
            tell_held();
    }

private:
    // What may be told now, at most the burst, the time since the last
    // count adding one a second.
    [[nodiscard]] double allowance(clock::time_point now) const
    {
        double const gained = std::chrono::duration<double>(now - counted_at_).count()
                              / std::chrono::duration<double>(every).count();
        return std::min(burst, allowance_ + gained);
    }

    std::optional<std::string> held_;
    std::string told_;
    double allowance_ = burst;
    clock::time_point counted_at_{};
};

paced_status& paced()
{
    static paced_status status;
    return status;
}

} // namespace

void tell_service_manager_ready(std::string_view status)
{
    paced().told_ready(status);
    notify("READY=1\nSTATUS=" + std::string(status));
}

void tell_service_manager_status(std::string_view status)
{
    paced().tell(status);
}

loop_guest& status_pace()
{
    return paced();
}

void tell_service_manager_stopping()
{
    paced().tell_held();
    notify("STOPPING=1");
}
