// SPDX-License-Identifier: MIT
// The least web server: answers each connection's request with one fixed
// reply, of the size of hb_sim's /reading, and closes it.
#include "floor_web.hpp"

#include <array>
#include <cstdio>
#include <string_view>
#include <tuple>

#include <sys/socket.h>
#include <unistd.h>

int main()
{
    constexpr std::string_view reply =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nCache-Control: no-store\r\n"
        "Content-Length: 50\r\n\r\n"
        "{\"bpm\":78,\"rr\":773,\"state\":\"measuring\",\"age\":0.5}\n";
    int const listening = floor_listen();
    if (listening < 0 || std::puts("serving") < 0 || std::fflush(stdout) != 0)
        return 1;
    for (;;) {
        int const client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return 1;
        std::array<char, 4096> request{};
        if (read(client, request.data(), request.size()) > 0)
            std::ignore = send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(client);
    }
}
