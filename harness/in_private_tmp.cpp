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
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool own_network = false;
    // The directories to keep, each with a descriptor of it taken before
    // /tmp is mounted over.
    std::vector<std::pair<std::string, int>> kept;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]).starts_with("--"); ++at) {
        std::string_view const option = argv[at];
        if (option == "--own-network") {
            own_network = true;
        } else if (option == "--keep" && at + 1 < argc) {
            std::string const path = argv[++at];
            // One that is not there is not kept.
            int const fd = path.starts_with("/tmp/")
                               ? open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                               : -1;
            if (fd >= 0)
                kept.emplace_back(path, fd);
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
    if (auto const made = make_private_tmp(); !made) {
        std::cerr << "hb_in_private_tmp: no private /tmp: " << made.why() << '\n';
        return 1;
    }
    for (auto const& [path, fd] : kept) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        std::string const source = "/proc/self/fd/" + std::to_string(fd);
        if (fd < 0
            || mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::cerr << "hb_in_private_tmp: cannot keep " << path << ": " << std::strerror(errno)
                      << '\n';
            return 1;
        }
        close(fd);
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
