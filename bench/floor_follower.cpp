// SPDX-License-Identifier: MIT
// The least a service that follows a stream can do: wait on the stream of RR
// intervals, /tmp/rr, and on the requests at once, and answer each request
// with the rate of the latest interval.
#include "floor_channels.hpp"

#include <cstdio>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int main()
{
    floor_channels channels;
    int const stream = open("/tmp/rr", O_RDWR | O_CLOEXEC);
    if (!open_floor_channels(channels) || stream < 0)
        return 1;
    char reply[80] = {};
    if (std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    static char buffer[65536];
    unsigned value = 0;
    pollfd waited[2] = {{stream, POLLIN, 0}, {channels.requests, POLLIN, 0}};
    while (poll(waited, 2, -1) > 0) {
        if ((waited[0].revents & POLLIN) != 0) {
            ssize_t const got = read(stream, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    value = value * 10 + static_cast<unsigned>(buffer[i] - '0');
                } else if (value > 0) {
                    std::ignore =
                        std::snprintf(reply, sizeof reply, "%u bpm", (60000 + value / 2) / value);
                    value = 0;
                }
            }
        }
        if ((waited[1].revents & POLLIN) != 0 && !answer_requests(channels, reply))
            return 1;
    }
    return 1;
}
