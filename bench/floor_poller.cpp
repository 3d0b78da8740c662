// SPDX-License-Identifier: MIT
// The least service that waits as hb_sim does: in an epoll set of a signal
// descriptor and the request pipe, with a timeout of that many milliseconds
// at each wait if one is given; it answers as the least service does, and a
// SIGTERM ends it.
#include "floor_channels.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/epoll.h>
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
    int const set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event stop{EPOLLIN, {.fd = signals}};
    epoll_event request{EPOLLIN, {.fd = channels.requests}};
    char const reply[80] = "72 bpm";
    if (signals < 0 || set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, signals, &stop) != 0
        || epoll_ctl(set, EPOLL_CTL_ADD, channels.requests, &request) != 0
        || std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    for (;;) {
        epoll_event ready[2];
        int const count = epoll_wait(set, ready, 2, timeout_ms);
        if (count < 0)
            return 1;
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == signals)
                return 0;
            if (!answer_requests(channels, reply))
                return 1;
        }
    }
}
