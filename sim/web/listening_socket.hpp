// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "web/http_address.hpp"

// A socket that listens at the address, non-blocking; for port 0, the port
// the system chose is written into `where`. Says which address and why
// not: one in use, or one that this machine cannot have.
[[nodiscard]] result<int> open_listening_socket(http_address& where);
