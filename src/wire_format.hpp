// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// The channels' paths, the request and the reply's size: what the client and
// every service on the other side agree on.
inline constexpr char request_path[] = "/tmp/hb_in";
inline constexpr char reply_path[] = "/tmp/hb_out";
inline constexpr char request_text[] = "Test\n";
inline constexpr std::size_t reply_limit = 80;
