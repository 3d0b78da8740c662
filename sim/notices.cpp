// SPDX-License-Identifier: MIT
#include "notices.hpp"

#include <iostream>

void notice(std::string const& text)
{
    std::cerr << "hb_sim: " << text << '\n';
}
