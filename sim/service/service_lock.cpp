// SPDX-License-Identifier: MIT
#include "service/service_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another hb_sim holds the lock for a few milliseconds; anyone who holds it
// much longer is not one.
constexpr auto patience = std::chrono::seconds(5);
constexpr char lock_name[] = "/hb_sim.lock";

// A directory in which nobody but this user (and root) can make or replace
// a file.
bool private_directory(std::string const& path)
{
    struct stat status {};
    // A relative path is refused because it would name a different directory for each working
    // directory. Mode 0755 passes; 0775 fails on its group write bit.
    return path.starts_with('/') && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The first private candidate wins, so processes of one user exclude each other only if they
// arrive at the same one. User 1000 without XDG_RUNTIME_DIR gets /run/user/1000, or HOME if that
// is not private; an empty string means that none will do.
std::string lock_directory()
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
        if (private_directory(candidate))
            return candidate;
    return "";
}

} // namespace

service_lock::service_lock()
{
    std::string const directory = lock_directory();
    if (directory.empty()) {
        held_ = failure{"no directory of this user's own for the lock: set XDG_RUNTIME_DIR"};
        return;
    }
    std::string const path = directory + lock_name;
    // The file stays in place after use: were it unlinked, a waiter could lock the old inode while
    // a newcomer locks a new one.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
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
    // Trying without blocking lets the deadline end the wait. Only EWOULDBLOCK means another
    // holder; other errors fail at once.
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
