// SPDX-License-Identifier: MIT
// What hb_sim reads of a request itself, the Host header, and the value of
// --http: the first line is an address for --http, the second a Host
// header. An address taken is written back as it was named, and its own
// authority is a Host that the rule allows.
#include "web/http_address.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const newline = text.find('\n');
    std::string_view const given = text.substr(0, newline);
    std::string_view const host =
        newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    http_address const loopback;
    std::ignore = host_allowed(host, loopback);
    auto const parsed = parse_http_address(given);
    if (!parsed)
        return 0;
    std::ignore = host_allowed(host, *parsed);
    if (!host_allowed(authority_of(parsed->host, parsed->port), *parsed))
        std::abort();
    auto const again = parse_http_address(authority_of(parsed->host, parsed->port));
    if (!again || again->host != parsed->host || again->port != parsed->port)
        std::abort();
    return 0;
}
