// SPDX-License-Identifier: MIT
#pragma once

// The channels as the least services hold them, each a named pipe with both
// ends held, so that neither ever ends, and the least that answering takes.
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct floor_channels {
    int requests = -1;
    int replies = -1;
};

// Makes and opens the channels; false if it cannot.
inline bool open_floor_channels(floor_channels& opened)
{
    if ((mkfifo("/tmp/hb_in", 0600) != 0 && access("/tmp/hb_in", F_OK) != 0)
        || (mkfifo("/tmp/hb_out", 0600) != 0 && access("/tmp/hb_out", F_OK) != 0))
        return false;
    opened.requests = open("/tmp/hb_in", O_RDWR | O_CLOEXEC);
    opened.replies = open("/tmp/hb_out", O_RDWR | O_CLOEXEC);
    return opened.requests >= 0 && opened.replies >= 0;
}

// Reads the requests that wait, waiting for one if none does, and writes the
// reply for each whole one; false if either call fails.
inline bool answer_requests(floor_channels const& channels, std::span<char const, 80> reply)
{
    static char request[4096];
    ssize_t const got = read(channels.requests, request, sizeof request);
    if (got <= 0)
        return false;
    for (ssize_t i = 0; i + 6 <= got; i += 6)
        if (write(channels.replies, reply.data(), reply.size())
            != static_cast<ssize_t>(reply.size()))
            return false;
    return true;
}
