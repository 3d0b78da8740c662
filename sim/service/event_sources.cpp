// SPDX-License-Identifier: MIT
#include "service/event_sources.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

// The wait's timeout: the deadline rounded up to a whole millisecond, so
// that it has passed on waking.
int timeout_ms(std::optional<event_sources::clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    auto const left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - event_sources::clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

failure failed(char const* call)
{
    return failure{std::string(call) + ": " + std::strerror(errno)};
}

} // namespace

event_sources::~event_sources()
{
    if (epoll_ >= 0)
        close(epoll_);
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
                return failed("epoll_ctl");
        } else {
            if (watched.descriptor >= 0)
                std::ignore = epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.descriptor, nullptr);
            watched.descriptor = -1;
            if (descriptor >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &wanted) != 0)
                return failed("epoll_ctl");
        }
        watched.descriptor = descriptor;
        watched.events = events;
    }
    return done();
}

result<> event_sources::wait(std::optional<clock::time_point> deadline)
{
    if (epoll_ < 0 && (epoll_ = epoll_create1(EPOLL_CLOEXEC)) < 0)
        return failed("epoll_create1");
    if (auto told = tell_changes(); !told)
        return told;
    std::array<epoll_event, 8> ready{};
    int const count =
        epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), timeout_ms(deadline));
    if (count < 0)
        return errno == EINTR ? done() : failed("epoll_wait");
    for (int i = 0; i < count; ++i)
        sources_[ready[static_cast<std::size_t>(i)].data.u64].ready = true;
    // A hang-up or an error is for the source to find out about.
    for (auto& watched : sources_)
        if (std::exchange(watched.ready, false))
            watched.what.on_ready();
    return done();
}
