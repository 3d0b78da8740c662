// SPDX-License-Identifier: MIT
#include "standard_descriptors.hpp"

#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

void fill_standard_descriptors()
{
    for (int const descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is the one just found closed.
        int const null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != descriptor)
            close(null);
    }
}
