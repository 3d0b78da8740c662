// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// What every line of the program's own starts with.
inline constexpr std::string_view program_prefix = "hb_sim: ";

// The program's messages go to standard error until a detached service
// sends them to the system log (ident hb_sim, facility daemon) or appends
// them to a file. No message ever waits: one that finds no room is dropped
// and counted.
[[nodiscard]] result<int> open_log_file(std::string const& path);
void send_messages_to(int log_file);
void send_messages_to_system_log();
// Whether the system log takes messages here, as in a container it may
// not; says why not.
[[nodiscard]] result<> system_log_reachable();

// One line of the program's own after its name, such as a message that stops
// the program or comes before it serves.
void report(std::string_view text);
// One line on the descriptor, written whole at once or not at all; false,
// and counted, if there was no room.
bool write_line_without_waiting(int descriptor, std::string_view line);
// How many lines were dropped since the last call.
[[nodiscard]] std::size_t drain_dropped_lines();

// A count and its noun: "1 interval", "3 intervals".
[[nodiscard]] std::string counted(std::size_t count, char const* one, char const* many);

// Words as a sentence lists them: "a", "a or b", "a, b or c", with
// `last_joint` (" or ", " and ") before the last.
[[nodiscard]] std::string joined(std::vector<std::string> const& words,
                                 std::string_view last_joint);

// Another user as a message names them: "uid 4242", or, for one whom a
// sandbox's user namespace hides as the overflow user, what that means.
[[nodiscard]] std::string other_user_named(uid_t uid);

// Input as a message quotes it: bytes that do not print are shown as \xNN.
[[nodiscard]] std::string escaped(std::string_view input);

// A name that outside input gives, such as a device's over the air, as it
// may be shown on a terminal: its characters that print, UTF-8 among them,
// and any other byte as \xNN, cut at a character to at most `most_bytes`.
[[nodiscard]] std::string printable_name(std::string_view input, std::size_t most_bytes);
