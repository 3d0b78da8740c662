// SPDX-License-Identifier: MIT
#include "floor_web.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Returns only once the socket listens, so a client can connect as soon as the caller prints that
// it serves.
int floor_listen()
{
    int const listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(floor_web_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR has to precede bind, which could otherwise fail over an earlier server's
    // lingering connections.
    if (listening < 0 || setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || bind(listening, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || listen(listening, 128) != 0)
        return -1;
    return listening;
}
