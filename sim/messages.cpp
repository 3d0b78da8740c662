// SPDX-License-Identifier: MIT
#include "messages.hpp"

#include <iostream>

void report(std::string_view text)
{
    std::cerr << program_prefix << text << '\n' << std::flush;
}
