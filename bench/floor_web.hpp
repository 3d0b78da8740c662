// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

// The port the web yardsticks and hb_sim --http listen on, in the
// benchmark's network of its own.
inline constexpr std::uint16_t floor_web_port = 8080;

// A socket listening on loopback at the port, or -1.
int floor_listen();
