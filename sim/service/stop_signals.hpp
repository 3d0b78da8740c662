// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) and gives a descriptor
// that reports them; ignores SIGPIPE, so that a reader that goes away cannot
// kill the service.
[[nodiscard]] result<int> watch_stop_signals();

// Takes the signal that the descriptor reports.
void read_stop_signal(int signals);
