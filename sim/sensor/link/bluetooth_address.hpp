// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// Whether the text is a Bluetooth address: six pairs of hex digits between
// colons, such as C0:FF:EE:00:00:0A, in any letter case.
[[nodiscard]] bool is_bluetooth_address(std::string_view text);
