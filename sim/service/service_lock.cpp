// SPDX-License-Identifier: MIT
#include "service/service_lock.hpp"

#include "base/named_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another hb_sim holds the lock for a few milliseconds; anyone who holds it
// much longer is not one.
constexpr auto patience = std::chrono::seconds(5);
constexpr char lock_name[] = "hb_sim.lock";

// An O_PATH descriptor of a directory in which nobody but this user (and
// root) can make or replace a file, found as other names are, so that no
// other user's link leads elsewhere, on a path that no other user can
// change; -1 if it is not one.
int private_directory(std::string const& path)
{
    if (!path.starts_with('/') || others_may_change(path))
        return -1;
    auto const found = open_named_directory(path);
    if (!found)
        return -1;
    struct stat status {};
    if (fstat(*found, &status) != 0 || status.st_uid != geteuid()
        || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(*found);
        return -1;
    }
    return *found;
}

// The directory's name and its descriptor, or an empty name and -1.
std::pair<std::string, int> lock_directory()
{
    std::vector<std::string> candidates;
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"))
        candidates.emplace_back(runtime);
    candidates.push_back("/run/user/" + std::to_string(geteuid()));
    if (geteuid() == 0)
        candidates.emplace_back("/run");
    if (char const* home = std::getenv("HOME"))
        candidates.emplace_back(home);
    for (auto const& candidate : candidates)
        if (int const directory = private_directory(candidate); directory >= 0)
            return {candidate, directory};
    return {"", -1};
}

} // namespace

service_lock::service_lock()
{
    auto const [directory, directory_fd] = lock_directory();
    if (directory_fd < 0) {
        held_ = failure{"no directory of this user's own for the lock: set XDG_RUNTIME_DIR"};
        return;
    }
    std::string const path = directory + "/" + lock_name;
    fd_ = openat(directory_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(directory_fd);
    struct stat status {};
    if (fd_ < 0 || fstat(fd_, &status) != 0) {
        held_ = failure{path + ": " + std::strerror(errno)};
        return;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()
        || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        held_ = failure{path + ": not a file that only this user can write"};
        return;
    }
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            held_ = failure{path + ": cannot lock: " + std::strerror(errno)};
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            held_ = failure{path + ": another process holds it"};
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

service_lock::~service_lock()
{
    // Closing gives up the lock; a constructor that failed after open() also leaves a descriptor
    // to close.
    if (fd_ >= 0)
        close(fd_);
}
