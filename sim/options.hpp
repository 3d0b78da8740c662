// SPDX-License-Identifier: MIT
#pragma once

#include "settings.hpp"

#include <string>

// Turns the program's arguments into one value, whose action tells the caller what to do, refusal
// included.
struct command_line {
    enum class action { serve, show_help, show_version, list_sensors, refuse };
    // Stays at serving unless another action is set.
    action what = action::serve;
    settings chosen;
    // Why the command line is refused.
    std::string problem;
};

[[nodiscard]] command_line parse_command_line(int argc, char** argv);

[[nodiscard]] std::string help_text();
extern char const version_text[];
