// SPDX-License-Identifier: MIT
#include "directory_lock.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Another hb_sim holds the lock for a few milliseconds; anyone who holds it
// much longer is not one.
constexpr auto patience = std::chrono::seconds(5);

} // namespace

// Tries for the lock until it is had or the patience runs out. held_ starts as success and is set
// only on failure, so a loop that ends by itself means that the lock is held.
directory_lock::directory_lock(char const* directory)
    : fd_(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ < 0) {
        held_ = failure{std::string(directory) + ": " + std::strerror(errno)};
        return;
    }
    auto const deadline = std::chrono::steady_clock::now() + patience;
    // flock has no time limit of its own, so it is tried without waiting, with a pause of 2 ms
    // between tries.
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            held_ = failure{std::string(directory) + ": cannot lock: " + std::strerror(errno)};
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            held_ = failure{std::string(directory) + ": another process holds its lock"};
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

directory_lock::~directory_lock()
{
    // Closing the descriptor also gives up the lock.
    if (fd_ >= 0)
        close(fd_);
}
