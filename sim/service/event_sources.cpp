// SPDX-License-Identifier: MIT
#include "service/event_sources.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace {

// poll's timeout: the deadline rounded up to a whole millisecond, so that
// it has passed on waking.
int timeout_ms(std::optional<event_sources::clock::time_point> deadline)
{
    if (!deadline)
        return -1;
    auto const left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - event_sources::clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

} // namespace

result<> event_sources::wait(std::optional<clock::time_point> deadline)
{
    polled_.clear();
    for (auto const& watched : sources_)
        polled_.push_back({watched.descriptor(), watched.events(), 0});
    if (poll(polled_.data(), polled_.size(), timeout_ms(deadline)) < 0) {
        if (errno == EINTR)
            return done();
        return failure{std::string("poll: ") + std::strerror(errno)};
    }
    for (std::size_t i = 0; i < sources_.size(); ++i)
        // A hang-up or an error is for the source to find out about.
        if ((polled_[i].revents & (polled_[i].events | POLLHUP | POLLERR)) != 0)
            sources_[i].on_ready();
    return done();
}
