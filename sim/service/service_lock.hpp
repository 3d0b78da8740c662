// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

// An exclusive lock of this user's, held while the service looks at,
// creates, opens or removes its pipes: of several hb_sim of one user started
// at once, one takes the pipes and the others see them taken, and none
// removes a pipe under another. It lives in a directory that only this user
// can write ($XDG_RUNTIME_DIR, /run/user/UID, /run for root, or the home
// directory), so no other user can take it. Services of different users are
// kept apart by the pipes' owners.
class service_lock {
public:
    service_lock();
    service_lock(service_lock const&) = delete;
    service_lock& operator=(service_lock const&) = delete;
    ~service_lock();

    // Whether the lock is held, or why it could not be had.
    [[nodiscard]] result<> const& held() const { return held_; }

private:
    int fd_ = -1;
    result<> held_;
};
