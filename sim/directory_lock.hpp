// SPDX-License-Identifier: MIT
#pragma once

#include "result.hpp"

// An exclusive lock on the channels' directory, held while the service
// looks at, creates, opens or removes its pipes: of several hb_sim started
// at once, one takes the pipes and the others see them taken, and none
// removes a pipe under another.
class directory_lock {
public:
    explicit directory_lock(char const* directory);
    directory_lock(directory_lock const&) = delete;
    directory_lock& operator=(directory_lock const&) = delete;
    ~directory_lock();

    // Whether the lock is held, or why it could not be had.
    [[nodiscard]] result<> const& held() const { return held_; }

private:
    int fd_ = -1;
    result<> held_;
};
