// SPDX-License-Identifier: MIT
// Runs a command in a private /tmp, as the tests do, so that it never
// meets a real service's channels; with --own-network, also in a network
// of its own where only loopback is up. Its working directory is kept:
// paths relative to it still reach a checkout that lives under /tmp.
#include "private_tmp.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv)
{
    bool const own_network = argc > 1 && std::string_view(argv[1]) == "--own-network";
    char** const command = argv + (own_network ? 2 : 1);
    if (*command == nullptr) {
        std::cerr << "usage: hb_in_private_tmp [--own-network] COMMAND [ARGUMENT]...\n";
        return 2;
    }
    if (auto const made = make_private_tmp(); !made) {
        std::cerr << "hb_in_private_tmp: no private /tmp: " << made.why() << '\n';
        return 1;
    }
    if (own_network)
        if (auto const made = make_private_network(); !made) {
            std::cerr << "hb_in_private_tmp: no network of its own: " << made.why() << '\n';
            return 1;
        }
    execvp(command[0], command);
    std::cerr << "hb_in_private_tmp: " << command[0] << ": " << std::strerror(errno) << '\n';
    return 127;
}
