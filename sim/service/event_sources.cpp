// SPDX-License-Identifier: MIT
#include "service/event_sources.hpp"

#include <cerrno>
#include <cstring>
#include <string>

result<> event_sources::wait(int timeout_ms)
{
    polled_.clear();
    for (auto const& watched : sources_)
        polled_.push_back({watched.descriptor(), watched.events(), 0});
    if (poll(polled_.data(), polled_.size(), timeout_ms) < 0) {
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
