// SPDX-License-Identifier: MIT
#include "service_exchange.hpp"

#include <cstdio>
#include <tuple>

#include <unistd.h>

// Arguments, environment and standard input are deliberately ignored.
int main()
{
    pid_t const pid = fork();
    if (pid == -1) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        // The sender never writes to the caller's output or error: holding
        // them while it waits for the service would keep a caller such as
        // $(hb_query) waiting after the reply has been printed.
        std::ignore = close(STDOUT_FILENO);
        std::ignore = close(STDERR_FILENO);
        send_request();
        return 0;
    }
    // Neither process waits for the other: only the service orders them.
    char reply_buffer[reply_limit + 1];
    receive_reply(reply_buffer);
    std::ignore = puts(reply_buffer);
    return 0;
}
