// SPDX-License-Identifier: MIT
#pragma once

#include "wire_format.hpp"

#include <span>

// Opens the request channel and writes the request text with its NUL.
void send_request();

// Reads one reply of at most reply_limit bytes and terminates it with a NUL.
void receive_reply(std::span<char, reply_limit + 1> reply_buffer);
