// SPDX-License-Identifier: MIT
// Runs a command in a private /tmp, as the tests do, so that it never
// meets a real service's channels. Its working directory is kept: paths
// relative to it still reach a checkout that lives under /tmp.
#include "private_tmp.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: hb_in_private_tmp COMMAND [ARGUMENT]...\n";
        return 2;
    }
    if (auto const made = make_private_tmp(); !made) {
        std::cerr << "hb_in_private_tmp: no private /tmp: " << made.why() << '\n';
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::cerr << "hb_in_private_tmp: " << argv[1] << ": " << std::strerror(errno) << '\n';
    return 127;
}
