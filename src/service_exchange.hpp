// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <span>

inline constexpr char request_path[] = "/tmp/hb_in";
inline constexpr char reply_path[] = "/tmp/hb_out";
inline constexpr char request_text[] = "Test\n";
inline constexpr std::size_t reply_limit = 80;

// Opens the request channel and writes the request text with its NUL.
void send_request();

// Reads one reply of at most reply_limit bytes and terminates it with a NUL.
void receive_reply(std::span<char, reply_limit + 1> reply_buffer);
