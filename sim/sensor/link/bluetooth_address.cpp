// SPDX-License-Identifier: MIT
#include "sensor/link/bluetooth_address.hpp"

#include <cctype>
#include <cstddef>

bool is_bluetooth_address(std::string_view text)
{
    constexpr std::size_t length = 17;
    if (text.size() != length)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Indexes 2, 5, 8, 11 and 14 must hold colons, the other twelve hex digits.
        bool const colon = i % 3 == 2;
        // The cast is needed because `isxdigit` is undefined for negative `char` values.
        if (colon ? text[i] != ':' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    }
    return true;
}
