// SPDX-License-Identifier: MIT
#include "web/http_address.hpp"

#include <gtest/gtest.h>

namespace {

// Each accepted text must split into a host without brackets and a port; a bare port gets the host
// 127.0.0.1. The texts after them must give no address, and authority_of must put the brackets
// back around an IPv6 host.
TEST(web_http_address, TakesAPortAndAnAddressAsTheUserNamesThem)
{
    struct {
        char const* given;
        char const* host;
        std::uint16_t port;
    } const cases[] = {
        {"8080", "127.0.0.1", 8080},         {"0", "127.0.0.1", 0},
        {"localhost:80", "localhost", 80},   {"[::1]:8080", "::1", 8080},
        {"0.0.0.0:65535", "0.0.0.0", 65535}, {"desk.lan:9000", "desk.lan", 9000},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.given);
        auto const parsed = parse_http_address(sample.given);
        // Stops the test here on a refusal, since the next lines read through the result.
        ASSERT_TRUE(parsed) << parsed.why();
        EXPECT_EQ(parsed->host, sample.host);
        EXPECT_EQ(parsed->port, sample.port);
    }
    // 65536 is one past the largest 16-bit port, and ::1:80 lacks the brackets that would tell its
    // port from its address.
    for (char const* malformed : {"", "65536", "-1", "80x", ":80", "localhost:", "::1:80", "[::1]",
                                  "[::1]80", "[nope]:80", "a b:80", "a/b:80", "[::1]:"}) {
        SCOPED_TRACE(malformed);
        EXPECT_FALSE(parse_http_address(malformed));
    }
    EXPECT_EQ(authority_of("::1", 8080), "[::1]:8080");
    EXPECT_EQ(authority_of("127.0.0.1", 80), "127.0.0.1:80");
}

// A page elsewhere can make its own name lead to 127.0.0.1, but cannot
// make a browser send another site's name or an address as the Host.
TEST(web_http_address, AllowsOnlyHostsThatNoOtherSiteCanBe)
{
    http_address const loopback{.host = "127.0.0.1", .port = 8080};
    http_address const named{.host = "Desk.lan", .port = 8080};
    // The table holds references, so both addresses above must outlive it.
    struct {
        char const* host;
        http_address const& served;
        bool allowed;
    } const cases[] = {
        {"127.0.0.1:8080", loopback, true},
        {"localhost:8080", loopback, true},
        {"LOCALHOST", loopback, true},
        {"[::1]:8080", loopback, true},
        {"192.168.1.20:8080", loopback, true},
        {"desk.lan:8080", named, true},
        {"desk.lan:8080", loopback, false},
        {"evil.example:8080", loopback, false},
        {"127.0.0.1:8081", loopback, false},
        {"localhost.evil.example", loopback, false},
        {"", loopback, false},
        {":8080", loopback, false},
        {"[::1", loopback, false},
        {"[evil]:8080", loopback, false},
        {"localhost:", loopback, false},
        {"127.0.0.1:80800", loopback, false},
        {"127.1:8080", loopback, false},
    };
    // A name is compared without regard to case: desk.lan is allowed where Desk.lan is served. A
    // port may be left out, as in LOCALHOST, but one that is given must match, so 8081 is refused
    // where 8080 is served.
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.host);
        EXPECT_EQ(host_allowed(sample.host, sample.served), sample.allowed);
    }
}

} // namespace
