// SPDX-License-Identifier: MIT
#pragma once

#include <string>

struct bench_options {
    std::string floor;
    std::string forking_floor;
    std::string query;
    std::string dynamic_query;
    std::string simulator;
    std::string floor_service;
    std::string floor_poller;
    std::string floor_parser;
    std::string floor_follower;
    // Where hb_sim has Bluetooth sensors, for a strap's notifications.
    std::string floor_subscriber;
    std::string fake_bluez;
    // Where hb_sim has its web page.
    std::string floor_broadcaster;
    std::string floor_responder;
    int rounds = 2000;
};

struct parsed_bench_options {
    bench_options chosen;
    // Why the command line is refused; "" if it is not.
    std::string problem;
};

[[nodiscard]] parsed_bench_options parse_bench_options(int argc, char** argv);

inline constexpr char bench_usage[] =
    "usage: hb_bench --floor FILE --forking-floor FILE --query FILE --dynamic-query FILE\n"
    "                --sim FILE --floor-service FILE --floor-poller FILE --floor-parser FILE\n"
    "                --floor-follower FILE [--floor-subscriber FILE --fake-bluez FILE]\n"
    "                [--floor-broadcaster FILE --floor-responder FILE]\n"
    "                [--rounds N]\n";
