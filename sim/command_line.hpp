// SPDX-License-Identifier: MIT
#pragma once

#include "named_pipe.hpp"

#include <cstdint>
#include <optional>
#include <string>

struct settings {
    double mean_bpm = 72;
    // Drawn at random when not given.
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> count;
    pipe_access access = pipe_access::user;
    // The virtual clock: request k is answered at k times this.
    std::optional<double> step_s;
    std::optional<std::string> replay_path;
    // A reply that no client takes within this time is withdrawn.
    double max_age_s = 2;
    bool detach = false;
};

struct command_line {
    enum class action { serve, show_help, show_version, refuse };
    action what = action::serve;
    settings chosen;
    // Why the command line is refused.
    std::string problem;
};

[[nodiscard]] command_line parse_command_line(int argc, char** argv);

extern char const help_text[];
extern char const version_text[];
