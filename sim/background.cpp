// SPDX-License-Identifier: MIT
#include "background.hpp"

#include "base/messages.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Splits a service from its caller, with a pipe between them to tell when it is ready. The caller
// blocks in detach on the read end, while the service holds the write end here until
// announce_detached sends one byte. A service that ends earlier closes the pipe, and the caller
// passes on its exit status.
int ready_writer = -1;

} // namespace

std::optional<int> detach()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        report(std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    pid_t const service = fork();
    if (service < 0) {
        report(std::string("fork: ") + std::strerror(errno));
        return 1;
    }
    if (service == 0) {
        close(ready[0]);
        ready_writer = ready[1];
        // Its own session: the terminal's signals and hang-up are not its.
        std::ignore = setsid();
        return std::nullopt;
    }
    // While the caller held this end too, its read could not see the end of the file.
    close(ready[1]);
    char byte = 0;
    ssize_t got = 0;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1) {
        std::cout << service << std::endl;
        return 0;
    }
    int status = 0;
    if (waitpid(service, &status, 0) != service)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void announce_detached(std::optional<int> log_file)
{
    if (log_file)
        send_messages_to(*log_file);
    else
        send_messages_to_system_log();
    int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int const standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            std::ignore = dup2(null, standard);
        close(null);
    }
    std::ignore = chdir("/");
    // Comes last, as the caller returns on this byte, the string's terminating null.
    std::ignore = write(ready_writer, "", 1);
    close(ready_writer);
}
