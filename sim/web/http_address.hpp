// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Where the web page is served: an address as the user named it (a name
// such as localhost, an IPv4 address, or an IPv6 address, kept without its
// brackets) and a port, 0 for any free one.
struct http_address {
    static constexpr char loopback[] = "127.0.0.1";

    std::string host = loopback;
    std::uint16_t port = 0;
};

// "[ADDRESS:]PORT": "8080", "localhost:8080", "[::1]:8080".
[[nodiscard]] result<http_address> parse_http_address(std::string_view given);
// As a URL writes it: "127.0.0.1:8080", "[::1]:8080".
[[nodiscard]] std::string authority_of(std::string_view host, std::uint16_t port);

// Whether a request's Host header names the server as a page of this
// machine may: a loopback name, an address written as digits (which no DNS
// answer can stand for), or the name the user chose, with the served port
// if any. A page elsewhere whose name was made to lead here is refused.
[[nodiscard]] bool host_allowed(std::string_view host_header, http_address const& served);
