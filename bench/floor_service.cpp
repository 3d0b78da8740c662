// SPDX-License-Identifier: MIT
// The least a service can do: a blocking loop that answers each request of
// the channels with one fixed reply, a read and a write a request.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main()
{
    if ((mkfifo("/tmp/hb_in", 0600) != 0 && access("/tmp/hb_in", F_OK) != 0)
        || (mkfifo("/tmp/hb_out", 0600) != 0 && access("/tmp/hb_out", F_OK) != 0))
        return 1;
    // Both ends held, so that neither pipe ever ends.
    int const requests = open("/tmp/hb_in", O_RDWR | O_CLOEXEC);
    int const replies = open("/tmp/hb_out", O_RDWR | O_CLOEXEC);
    if (requests < 0 || replies < 0)
        return 1;
    char reply[80] = "72 bpm";
    if (std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    char request[4096];
    for (ssize_t got = 0; (got = read(requests, request, sizeof request)) > 0;)
        for (ssize_t i = 0; i + 6 <= got; i += 6)
            if (write(replies, reply, sizeof reply) != sizeof reply)
                return 1;
    return 0;
}
