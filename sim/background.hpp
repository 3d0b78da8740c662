// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

// Going on in the background, for --detach. The caller's process returns
// only once the service serves, printing its process id, or with the
// status of its failure, whose message the service has already given.

// Splits the process. In the caller's, waits as above and returns the
// status to exit with; in the service's, returns nothing.
[[nodiscard]] std::optional<int> detach();
// In the service's process, once it serves: lets go of standard input and
// output and tells the caller.
void announce_detached();
