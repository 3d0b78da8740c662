// SPDX-License-Identifier: MIT
#include "service/event_sources.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The timer's events are told apart by this in place of a source's index.
constexpr auto timer_mark = std::numeric_limits<std::uint64_t>::max();

failure call_failure(char const* call)
{
    return failure{std::string(call) + ": " + std::strerror(errno)};
}

} // namespace

event_sources::~event_sources()
{
    if (timer_ >= 0)
        close(timer_);
    if (epoll_ >= 0)
        close(epoll_);
}

result<> event_sources::open_set()
{
    if ((epoll_ = epoll_create1(EPOLL_CLOEXEC)) < 0)
        return call_failure("epoll_create1");
    if ((timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) < 0)
        return call_failure("timerfd_create");
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.u64 = timer_mark;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &wanted) != 0)
        return call_failure("epoll_ctl");
    return done();
}

// A descriptor that was closed has left the set by itself, so that taking
// it out may fail.
result<> event_sources::tell_changes()
{
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto& watched = sources_[i];
        int const descriptor = watched.what.descriptor();
        auto const events = descriptor < 0 ? 0U : static_cast<std::uint16_t>(watched.what.events());
        if (descriptor == watched.descriptor && events == watched.events)
            continue;
        epoll_event wanted{};
        wanted.events = events;
        wanted.data.u64 = i;
        if (descriptor == watched.descriptor) {
            if (epoll_ctl(epoll_, EPOLL_CTL_MOD, descriptor, &wanted) != 0)
                return call_failure("epoll_ctl");
        } else {
            if (watched.descriptor >= 0)
                std::ignore = epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.descriptor, nullptr);
            watched.descriptor = -1;
            if (descriptor >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &wanted) != 0)
                return call_failure("epoll_ctl");
        }
        watched.descriptor = descriptor;
        watched.events = events;
    }
    return done();
}

// A timer that goes off too soon costs a turn, one set again a call: it is
// set again whenever the deadline moves, which the reply queue's does about
// once a second, and once it has gone off, which also takes away its
// readiness; it is stopped once there is no deadline, so that an idle
// service is never woken.
result<> event_sources::set_timer(std::optional<clock::time_point> deadline, clock::time_point now)
{
    bool const gone_off = timer_due_ && *timer_due_ <= now;
    if (!gone_off && deadline == timer_due_)
        return done();
    itimerspec setting{};
    if (deadline) {
        auto const since_epoch =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                .count();
        setting.it_value.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
        setting.it_value.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    }
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &setting, nullptr) != 0)
        return call_failure("timerfd_settime");
    timer_due_ = deadline;
    return done();
}

result<> event_sources::wait(std::optional<clock::time_point> deadline)
{
    if (epoll_ < 0)
        if (auto opened = open_set(); !opened)
            return opened;
    if (auto told = tell_changes(); !told)
        return told;
    auto const now = clock::now();
    bool const due = deadline && *deadline <= now;
    if (!due)
        if (auto set = set_timer(deadline, now); !set)
            return set;
    std::array<epoll_event, 8> ready{};
    int const count =
        epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), due ? 0 : -1);
    if (count < 0)
        return errno == EINTR ? done() : call_failure("epoll_wait");
    // The timer only wakes the loop.
    for (int i = 0; i < count; ++i)
        if (auto const index = ready[static_cast<std::size_t>(i)].data.u64; index != timer_mark)
            sources_[index].ready = true;
    // A hang-up or an error is for the source to find out about.
    for (auto& watched : sources_)
        if (std::exchange(watched.ready, false))
            watched.what.on_ready();
    return done();
}
