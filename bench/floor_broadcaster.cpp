// SPDX-License-Identifier: MIT
// The least a server of a beat stream can do: take 64 connections, then,
// for each line of the stream of RR intervals /tmp/rr, write a beat event of
// the same bytes as hb_sim's to each of them.
#include "floor_web.hpp"

#include <array>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int main()
{
    constexpr int clients = 64;
    int const listening = floor_listen();
    int const stream = open("/tmp/rr", O_RDWR | O_CLOEXEC);
    if (listening < 0 || stream < 0 || std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    std::array<int, clients> taken{};
    for (int& client : taken) {
        client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        std::array<char, 1024> request{};
        if (client < 0 || read(client, request.data(), request.size()) <= 0)
            return 1;
    }
    static char buffer[65536];
    std::string events;
    for (unsigned value = 0;;) {
        ssize_t const got = read(stream, buffer, sizeof buffer);
        if (got <= 0)
            return 1;
        events.clear();
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                value = value * 10 + static_cast<unsigned>(buffer[i] - '0');
                continue;
            }
            if (value == 0)
                continue;
            std::array<char, 128> event{};
            int const length =
                std::snprintf(event.data(), event.size(),
                              "event: beat\ndata: {\"t\":1799067612950,\"rr\":%u,\"bpm\":%u}\n\n",
                              value, 60000 / value);
            events.append(event.data(), static_cast<std::size_t>(length));
            value = 0;
        }
        for (int const client : taken)
            if (send(client, events.data(), events.size(), MSG_NOSIGNAL) < 0)
                return 1;
    }
}
