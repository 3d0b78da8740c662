// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include <sys/types.h>

// A client's sender is orphaned when its receiver ends. As a subreaper this
// process inherits such orphans, so it can watch them, reap them and see
// that none is left behind.
// False, with errno set, if the system refuses.
[[nodiscard]] bool become_subreaper();
// This process's children, the inherited ones included.
[[nodiscard]] std::vector<pid_t> children();
