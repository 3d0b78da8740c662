// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// One line on standard error, after the program's name.
void notice(std::string const& text);
