// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

// The files that a user names on the command line (--replay, --follow,
// --record, --log), opened as the kernel's protections of shared
// directories would have it, also where they are turned off: no symbolic
// link that another user put in a shared directory such as /tmp is
// followed, anywhere on the path, and no other user's file there is written.

// Opens the file to be read, as open(2) with these flags would, or says why
// not, naming the path. `error`, if given, receives the errno of a failed
// open, or 0 when a link was refused.
[[nodiscard]] result<int> open_named_to_read(std::string const& path, int flags,
                                             int* error = nullptr);

// Opens the file to be appended to without waiting: an existing regular
// file that the kernel's protection would let this user write, or a new
// one, made with mode 0600. Never a FIFO, device, socket or directory.
[[nodiscard]] result<int> open_named_to_append(std::string const& path);

// Appends the line whole or not at all: what went in of a line that did
// not fit, as on a full disk, is taken back, so that the file never ends
// with a cut line. Gives 0, or the errno of the failure.
[[nodiscard]] int append_whole_line(int fd, std::string_view line);
