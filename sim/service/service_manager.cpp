// SPDX-License-Identifier: MIT
#include "service/service_manager.hpp"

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

// The status lines, a second apart at most.
class paced_status : public loop_guest {
public:
    static constexpr auto every = std::chrono::seconds(1);

    void tell(std::string_view status)
    {
        held_ = std::string(status);
        if (!told_at_ || clock::now() >= *told_at_ + every)
            tell_held();
    }
    void told_ready(std::string_view status)
    {
        told_ = status;
        told_at_ = clock::now();
        held_.reset();
    }
    void tell_held()
    {
        if (!held_)
            return;
        if (*held_ != told_) {
            notify("STATUS=" + *held_);
            told_ = *held_;
            told_at_ = clock::now();
        }
        held_.reset();
    }

    [[nodiscard]] int descriptor() const override { return -1; }
    void read_input() override {}
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override
    {
        if (!held_ || !told_at_)
            return std::nullopt;
        return *told_at_ + every;
    }
    void after_turn() override
    {
        if (held_ && told_at_ && clock::now() >= *told_at_ + every)
            tell_held();
    }

private:
    std::optional<std::string> held_;
    std::string told_;
    std::optional<clock::time_point> told_at_;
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
