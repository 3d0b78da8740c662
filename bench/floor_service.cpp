// SPDX-License-Identifier: MIT
// The least a service can do: a blocking loop that answers each request of
// the channels with one fixed reply, a read and a write a request.
#include "floor_channels.hpp"

#include <cstdio>

int main()
{
    floor_channels channels;
    if (!open_floor_channels(channels))
        return 1;
    char const reply[80] = "72 bpm";
    if (std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    while (answer_requests(channels, reply)) {
    }
    return 1;
}
