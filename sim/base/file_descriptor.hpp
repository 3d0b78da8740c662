// SPDX-License-Identifier: MIT
#pragma once

#include <tuple>
#include <utility>

#include <unistd.h>

// A descriptor that is closed as it goes, unless it was released.
class file_descriptor {
public:
    explicit file_descriptor(int fd = -1) : fd_(fd) {}
    file_descriptor(file_descriptor const&) = delete;
    file_descriptor& operator=(file_descriptor const&) = delete;
    ~file_descriptor() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            std::ignore = close(fd_);
        fd_ = fd;
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};
