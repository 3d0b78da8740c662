// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

// What every line of the program's own starts with.
inline constexpr std::string_view program_prefix = "hb_sim: ";

// A message that stops the program, or comes before it serves: one line on
// standard error after the program's name, written whatever it takes.
void report(std::string_view text);

// Input as a message quotes it: bytes that do not print are shown as \xNN.
[[nodiscard]] std::string escaped(std::string_view input);
