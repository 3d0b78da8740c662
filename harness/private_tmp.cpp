// SPDX-License-Identifier: MIT
#include "private_tmp.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Puts the calling process into namespaces of its own: one for mounts, with an empty tmpfs on
// /tmp, and one for the network, with loopback brought up. A caller that is not root must make the
// private /tmp first, since the user namespace entered there grants the right to make the network
// one. Failures are worded from errno by failed(), so it must run before another call can change
// errno.
bool write_file(char const* path, std::string const& text)
{
    int const fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool const written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

failure failed(char const* what)
{
    return {std::string(what) + ": " + std::strerror(errno)};
}

} // namespace

result<> make_private_tmp(std::vector<std::string> const& kept)
{
    // Read before unshare(), because in a new user namespace both calls give the overflow ids
    // until the maps are written.
    uid_t const uid = geteuid();
    gid_t const gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return failed("unshare(CLONE_NEWNS)");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied. A
        // map of "0 1000 1" makes user 1000 outside appear as root inside, and maps no other id.
        if (!write_file("/proc/self/setgroups", "deny")
            || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
            || !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return failed("writing the user namespace's id maps");
    }
    // Keep the new /tmp from propagating back to the machine's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making / private");
    // Taken in the new namespace, from which alone they can be bound again.
    std::vector<std::pair<std::string, int>> keeping;
    // A directory that cannot be opened is passed over without an error. The descriptors still
    // lead to the old directories once the tmpfs hides their paths.
    for (auto const& path : kept)
        if (int const fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); fd >= 0)
            keeping.emplace_back(path, fd);
    if (mount("hb_test_tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
        return failed("mounting a tmpfs on /tmp");
    for (auto const& [path, fd] : keeping) {
        std::error_code ignored;
        std::filesystem::create_directories(path, ignored);
        std::string const source = "/proc/self/fd/" + std::to_string(fd);
        bool const bound =
            mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        // close() may change errno, which failed() reads below.
        int const error = errno;
        close(fd);
        errno = error;
        if (!bound)
            return failed(("keeping " + path).c_str());
    }
    return done();
}

result<> enter_private_tmp()
{
    // The static is set by the first call alone, so a failure is kept as well and not tried again.
    static result<> const outcome = make_private_tmp();
    return outcome;
}

result<> make_private_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return failed("unshare(CLONE_NEWNET)");
    int const probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return failed("socket");
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the flags first, so that IFF_UP is added to those already set rather than replacing
    // them.
    bool const up = ioctl(probe, SIOCGIFFLAGS, &loopback) == 0
                    && ((loopback.ifr_flags |= IFF_UP), ioctl(probe, SIOCSIFFLAGS, &loopback) == 0);
    int const error = errno;
    close(probe);
    errno = error;
    return up ? done() : failed("bringing loopback up");
}
