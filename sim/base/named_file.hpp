// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

// The files that a user names on the command line (--replay, --follow,
// --record, --log), opened as the kernel's protections of shared
// directories would have it, also where they are turned off: no symbolic
// link that another user put in a shared directory such as /tmp is
// followed, anywhere on the path, no other user's file there is written,
// and no file there with other names (hard links) is taken, since one of
// them may be another user's. A name is looked at without being opened
// (O_PATH) and opened only once it passes, so that refusing a device or a
// FIFO never opens it.

// What a reader refuses of a file, from its status alone: why not, such as
// "a FIFO; --replay takes a file", or nothing if it takes it.
using file_refusal = std::string (*)(struct stat const& status);

// Opens the file to be read, as open(2) with these flags would, or says why
// not, naming the path. `error`, if given, receives the errno of a failed
// open, or 0 when the name was refused. A link of the kernel's own, such as
// /dev/stdin's, leads where the kernel says; a regular file of the kernel's
// own, as in /proc, is no stream of beats. What `refuses` turns down is
// never opened.
[[nodiscard]] result<int> open_named_to_read(std::string const& path, int flags,
                                             int* error = nullptr, file_refusal refuses = nullptr);

// Opens the file to be appended to without waiting: an existing regular
// file that the kernel's protection would let this user write, or a new
// one, made with mode 0600, and then `made` is set. Never a FIFO, device,
// socket or directory, nor a file or a link of the kernel's own (/proc,
// /sys and their kind), where writing changes the system.
[[nodiscard]] result<int> open_named_to_append(std::string const& path, bool* made = nullptr);

// Removes the file at the path if it is still the one open as `fd`.
void remove_named(std::string const& path, int fd);

// An O_PATH descriptor of the directory, found by the same rule.
[[nodiscard]] result<int> open_named_directory(std::string const& path);

// Whether another user could change where an absolute path leads: a link on
// the way that is neither this user's nor root's, or a directory on the
// way that another user owns or may write, unless it is sticky, as /tmp
// is. An owner that a user namespace hides (the overflow id) counts as
// root, as under a service manager's PrivateUsers=. The steps that are not
// there yet are not looked at.
[[nodiscard]] bool others_may_change(std::string const& path);

// Appends the line whole or not at all: what went in of a line that did
// not fit, as on a full disk, is taken back, so that the file never ends
// with a cut line. Gives 0, or the errno of the failure.
[[nodiscard]] int append_whole_line(int fd, std::string_view line);

// What a file of this mode is called in a message: "a FIFO", "a device".
[[nodiscard]] char const* kind_of_file(mode_t mode);
