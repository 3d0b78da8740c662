// SPDX-License-Identifier: MIT
#pragma once

#include "result.hpp"

#include <string>
#include <vector>

// Moves this process into a mount namespace of its own (and a user
// namespace when not root) with a fresh tmpfs on /tmp, so that the client's
// fixed channels are private to it. Each call makes another, empty one.
// Must be called while the process has one thread.
// Directories under the old /tmp named in `kept` (a checkout, a build)
// stay where they were in the new one.
[[nodiscard]] result<> make_private_tmp(std::vector<std::string> const& kept = {});
// The same, once for the whole process: later calls give the first outcome.
[[nodiscard]] result<> enter_private_tmp();

// Moves this process into a network namespace of its own, in which only
// loopback is up, so that a server it starts listens where nothing else
// does. Call after make_private_tmp() when not root.
[[nodiscard]] result<> make_private_network();
