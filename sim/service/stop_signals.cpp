// SPDX-License-Identifier: MIT
#include "service/stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>

#include <sys/signalfd.h>
#include <unistd.h>

// Turns the stop signals into input that a loop can wait for: once blocked, they stay pending
// until read_stop_signal() takes them from the descriptor.
result<int> watch_stop_signals()
{
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int const number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopping, number);
    int descriptor = -1;
    if (sigprocmask(SIG_BLOCK, &stopping, nullptr) != 0 || std::signal(SIGPIPE, SIG_IGN) == SIG_ERR
        || (descriptor = signalfd(-1, &stopping, SFD_CLOEXEC)) < 0)
        return failure{std::string("cannot watch the stop signals: ") + std::strerror(errno)};
    return descriptor;
}

void read_stop_signal(int signals)
{
    signalfd_siginfo signal{};
    // There is room for one record, so another stop signal pending stays for the next read.
    std::ignore = read(signals, &signal, sizeof signal);
}
