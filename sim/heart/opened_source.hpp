// SPDX-License-Identifier: MIT
#pragma once

#include "heart/heart.hpp"

#include <memory>
#include <string>

// A source of beats as the service takes it: its heart, its live side if it
// has one, and what the serving line and a recording call it.
struct opened_source {
    std::unique_ptr<heart> beats;
    live_source* live = nullptr;
    std::string name;
    std::string recorded_from;
};
