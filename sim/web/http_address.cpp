// SPDX-License-Identifier: MIT
#include "web/http_address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Reads, writes and compares the host-and-port texts that the web server deals in. One splitter,
// which looks only at brackets and the first colon, serves both the address the user gives and the
// Host header of a request. Its two callers then decide what a host may be and whether a port must
// be there. Address literals are judged by inet_pton, and no name is looked up here.
constexpr std::size_t longest_name = 253;

bool name_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

bool ipv6_literal(std::string_view text)
{
    // INET6_ADDRSTRLEN counts the terminating null, so a text that fills it is already too long.
    // The copy is needed because inet_pton wants a null-terminated string, which a view does not
    // promise.
    in6_addr parsed{};
    return text.size() < INET6_ADDRSTRLEN
           && inet_pton(AF_INET6, std::string(text).c_str(), &parsed) == 1;
}

bool ipv4_literal(std::string_view text)
{
    in_addr parsed{};
    return text.size() < INET_ADDRSTRLEN
           && inet_pton(AF_INET, std::string(text).c_str(), &parsed) == 1;
}

bool same_name(std::string_view a, std::string_view b)
{
    // Given both ends, std::equal finds names of different lengths unequal, so a mere prefix does
    // not match. The casts matter because tolower is undefined for a negative char.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x))
               == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::uint16_t> port_of(std::string_view digits)
{
    std::uint16_t port = 0;
    // "65536" fails as out of range for the type, and "80a" stops at the "a", which the comparison
    // with the end refuses.
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return port;
}

// A host and its port as a URL's authority has them; the port is empty
// where none is written.
struct authority {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};

// "[::1]:8080" gives the host "::1" and the port "8080". A colon with nothing after it is refused,
// so an empty port means that none was written. The views point into `text`, which must outlive
// them.
std::optional<authority> split_authority(std::string_view text)
{
    authority split;
    if (text.starts_with('[')) {
        auto const close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        split.host = text.substr(1, close - 1);
        split.bracketed = true;
        text.remove_prefix(close + 1);
        if (!text.empty() && !text.starts_with(':'))
            return std::nullopt;
        split.port = text.empty() ? text : text.substr(1);
        if (!text.empty() && split.port.empty())
            return std::nullopt;
        return split;
    }
    // An IPv6 address without brackets is cut at its first colon: "::1" gives an empty host, which
    // both callers refuse.
    auto const colon = text.find(':');
    split.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        split.port = text.substr(colon + 1);
        if (split.port.empty())
            return std::nullopt;
    }
    return split;
}

} // namespace

result<http_address> parse_http_address(std::string_view given)
{
    std::string quoted(1, '\'');
    quoted.append(given).append(1, '\'');
    http_address address;
    std::string_view port_text = given;
    // With neither colon nor bracket the whole text is the port, and the host stays the default
    // loopback address.
    if (given.find_first_of(":[") != std::string_view::npos) {
        auto const split = split_authority(given);
        if (!split || split->port.empty())
            return failure{quoted + " is not [ADDRESS:]PORT, such as 8080 or localhost:8080"};
        if (split->bracketed
                ? !ipv6_literal(split->host)
                : (split->host.empty() || split->host.size() > longest_name
                   || !std::all_of(split->host.begin(), split->host.end(), name_character)))
            return failure{quoted
                           + " does not name an address: an IPv6 address is written in "
                             "brackets, as [::1]:8080"};
        address.host = split->host;
        port_text = split->port;
    }
    auto const port = port_of(port_text);
    if (!port)
        return failure{quoted + " does not end in a port from 0 to 65535"};
    address.port = *port;
    return address;
}

std::string authority_of(std::string_view host, std::uint16_t port)
{
    bool const brackets = host.find(':') != std::string_view::npos;
    std::string written;
    if (brackets)
        written.append(1, '[');
    written.append(host).append(brackets ? "]:" : ":").append(std::to_string(port));
    return written;
}

bool host_allowed(std::string_view host_header, http_address const& served)
{
    auto const split = split_authority(host_header);
    if (!split || split->host.empty())
        return false;
    // A port that does not parse gives an empty optional, which equals no number, so it is refused
    // just as a wrong port is.
    if (!split->port.empty() && port_of(split->port) != served.port)
        return false;
    if (split->bracketed)
        return ipv6_literal(split->host);
    return same_name(split->host, "localhost") || ipv4_literal(split->host)
           || same_name(split->host, served.host);
}
