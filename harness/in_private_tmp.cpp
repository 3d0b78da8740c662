// SPDX-License-Identifier: MIT
// Runs a command in a private /tmp, as the tests do, so that it never
// meets a real service's channels; with --own-network, also in a network
// of its own where only loopback is up; with --keep DIR, a directory under
// the real /tmp (a checkout, a build) stays where it was in the private
// one. Its working directory is kept: paths relative to it still reach a
// checkout that lives under /tmp.
#include "private_tmp.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

int main(int argc, char** argv)
{
    bool own_network = false;
    std::vector<std::string> kept;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        std::string_view const option = argv[at];
        if (option == "--own-network") {
            own_network = true;
        } else if (option == "--keep" && at + 1 < argc) {
            std::string const path = argv[++at];
            std::error_code missing;
            if (path.starts_with("/tmp/") && std::filesystem::is_directory(path, missing))
                kept.push_back(path);
        } else {
            break;
        }
    }
    char** const command = argv + at;
    if (*command == nullptr) {
        std::cerr
            << "usage: hb_in_private_tmp [--own-network] [--keep DIR]... COMMAND [ARGUMENT]...\n";
        return 2;
    }
    if (auto const made = make_private_tmp(kept); !made) {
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
