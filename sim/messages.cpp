// SPDX-License-Identifier: MIT
#include "messages.hpp"

#include <cstdio>
#include <iostream>
#include <tuple>

// Writes messages to standard error and makes quoted input printable for them.
void report(std::string_view text)
{
    std::cerr << program_prefix << text << '\n' << std::flush;
}

std::string escaped(std::string_view input)
{
    std::string shown;
    for (char const byte : input) {
        auto const code = static_cast<unsigned char>(byte);
        // The backslash is escaped too, as \x5C, so that a literal "\x41" in the input cannot pass
        // for an escaped byte.
        if (code >= 0x20 && code < 0x7f && code != '\\') {
            shown += byte;
            continue;
        }
        // Holds the backslash, the x, two digits and the terminating null.
        char hex[5];
        std::ignore = std::snprintf(hex, sizeof hex, "\\x%02X", code);
        shown += hex;
    }
    return shown;
}
