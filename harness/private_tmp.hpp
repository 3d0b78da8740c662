// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// Moves this process into a mount namespace of its own (and a user
// namespace when not root) with a fresh tmpfs on /tmp, so that the client's
// fixed channels are private to it. Each call makes another, empty one.
// Returns why that failed, or "" on success. Must be called while the
// process has one thread.
[[nodiscard]] std::string make_private_tmp();
// The same, once for the whole process: later calls give the first outcome.
[[nodiscard]] std::string enter_private_tmp();
