// SPDX-License-Identifier: MIT
// The least service that waits as hb_sim does: in one poll of a signal
// descriptor and the request pipe, with a timeout of that many milliseconds
// if one is given, each time; it answers as the least service does, and a
// SIGTERM ends it.
#include "floor_channels.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/signalfd.h>

int main(int argc, char** argv)
{
    int const timeout_ms = argc > 1 ? std::atoi(argv[1]) : -1;
    sigset_t stops{};
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    floor_channels channels;
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0 || !open_floor_channels(channels))
        return 1;
    int const signals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    char const reply[80] = "72 bpm";
    if (signals < 0 || std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    pollfd waited[2] = {{signals, POLLIN, 0}, {channels.requests, POLLIN, 0}};
    while (poll(waited, 2, timeout_ms) >= 0 && (waited[0].revents & POLLIN) == 0)
        if ((waited[1].revents & POLLIN) != 0 && !answer_requests(channels, reply))
            return 1;
    return 0;
}
