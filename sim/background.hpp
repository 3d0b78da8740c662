// SPDX-License-Identifier: MIT
#pragma once

#include <optional>

// Going on in the background, for --detach. The caller's process returns
// only once the service serves, printing its process id, or with the
// status of its failure, whose message the service has already given.

// Splits the process. In the caller's, waits as above and returns the
// status to exit with; in the service's, returns nothing.
[[nodiscard]] std::optional<int> detach();
// In the service's process, once it serves: sends the messages to the log
// file, or to the system log without one, lets go of the caller's standard
// input, output and error, so that no caller waits for them, and tells the
// caller.
void announce_detached(std::optional<int> log_file);
