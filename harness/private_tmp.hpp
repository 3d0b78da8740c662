// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// Moves this process into mount namespace of its own (and a user namespace
// when not root) with a fresh tmpfs on /tmp, so that the client's fixed
// channels are private to the test. Returns why that failed, or "" on success.
// Must be called while the process has one thread; later calls do nothing.
[[nodiscard]] std::string enter_private_tmp();
