// SPDX-License-Identifier: MIT
#include "web/listening_socket.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Turns a host and port into a bound, listening socket, whose descriptor the caller then owns. The
// host is looked up, one result is picked, and only that one is tried. A failure to bind or listen
// closes the socket before the reason is returned. On success the port is read back from the
// socket into the caller's address.
constexpr int backlog = 64;

struct address_list_free {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// An IPv4 address first, as browsers that resolve "localhost" try both.
addrinfo const* preferred(addrinfo const* list)
{
    for (addrinfo const* at = list; at != nullptr; at = at->ai_next)
        if (at->ai_family == AF_INET)
            return at;
    return list;
}

std::uint16_t port_of(int fd)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 const*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in const*>(&bound)->sin_port);
}

} // namespace

result<int> open_listening_socket(http_address& where)
{
    std::string const named = authority_of(where.host, where.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV holds the port to digits, which to_string gives, so no service name is looked
    // up. AI_ADDRCONFIG leaves out a family for which this machine has no address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int const looked_up =
        getaddrinfo(where.host.c_str(), std::to_string(where.port).c_str(), &hints, &found);
    std::unique_ptr<addrinfo, address_list_free> const list(found);
    if (looked_up != 0)
        return failure{"--http: cannot have the address " + named + " (" + gai_strerror(looked_up)
                       + ")"};
    addrinfo const* const chosen = preferred(list.get());
    int const fd = socket(chosen->ai_family, chosen->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          chosen->ai_protocol);
    if (fd < 0)
        return failure{"--http: cannot make a socket for " + named + " (" + std::strerror(errno)
                       + ")"};
    int const on = 1;
    // A restart takes the port again while the last run's connections end.
    std::ignore = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this, a socket on the IPv6 wildcard address could take IPv4 connections as well,
    // depending on the system's setting.
    if (chosen->ai_family == AF_INET6)
        std::ignore = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
        // Kept before close(), which may overwrite errno.
        int const error = errno;
        close(fd);
        if (error == EADDRINUSE)
            return failure{"--http: " + named + " is in use by another program"};
        return failure{"--http: cannot listen at " + named + " (" + std::strerror(error) + ")"};
    }
    where.port = port_of(fd);
    return fd;
}
