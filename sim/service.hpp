// SPDX-License-Identifier: MIT
#pragma once

#include "beat_source.hpp"
#include "command_line.hpp"
#include "named_pipe.hpp"
#include "notices.hpp"
#include "reply_queue.hpp"

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) and returns a
// descriptor that reports them, or -1; ignores SIGPIPE, so that a reader
// that goes away cannot kill the service.
[[nodiscard]] int watch_stop_signals();

// Answers every request on the request pipe with the heart's reading at
// its time, until --count replies are made or a stop signal comes on
// `signals`. On the first signal, the requests already in the pipe are
// still answered and the clients get a grace period to take their replies;
// a second ends it at once.
void serve(named_pipe const& requests, reply_queue& replies, beat_source& heart,
           settings const& chosen, int signals, notices& log);
