// SPDX-License-Identifier: MIT
#pragma once

#include "service/named_pipe.hpp"
#include "service/reply_format.hpp"
#include "web/http_address.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What the command line asks of the service.
struct settings {
    double mean_bpm = 72;
    // Drawn at random when not given.
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> count;
    pipe_access access = pipe_access::user;
    // The virtual clock: request k is answered at k times this.
    std::optional<double> step_s;
    std::optional<std::string> replay_path;
    // A stream or growing file of intervals, "-" for standard input.
    std::optional<std::string> follow_path;
    // A Bluetooth heart-rate sensor: the one with this address, in capitals,
    // or else the one connected, or the owner's that it finds.
    bool sensor = false;
    std::optional<std::string> sensor_address;
    // How long --list-sensors looks for straps.
    double list_seconds = 5;
    // Where a live source's beats are recorded.
    std::optional<std::string> record_path;
    // The column of the recording that holds the intervals, from 1.
    std::optional<std::size_t> column;
    // What a reply says of the reading.
    reply_format reply;
    // A reply that no client takes within this time is renewed.
    double max_age_s = 2;
    bool detach = false;
    // Where a detached service's notices go instead of the system log.
    std::optional<std::string> log_path;
    // Where the web page is served, if it is.
    std::optional<http_address> http;
};
