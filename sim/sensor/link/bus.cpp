// SPDX-License-Identifier: MIT
#include "sensor/link/bus.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A daemon's message may run to hundreds of characters of its rules; its
// first clause says what happened.
constexpr std::size_t longest_quoted = 80;

std::string first_clause(std::string_view text)
{
    // Without a semicolon find() gives npos, and substr then keeps the whole text. "Rejected;
    // type=x" becomes "Rejected".
    text = text.substr(0, text.find(';'));
    if (text.size() > longest_quoted)
        return std::string(text.substr(0, longest_quoted)) + "...";
    return std::string(text);
}

// What BlueZ says of a connection that the strap did not answer, as its
// src/error.c names the reasons: a strap switched off, asleep, or away.
bool out_of_reach(std::string_view message)
{
    constexpr std::array<std::string_view, 5> unanswered{
        "Page Timeout", "le-connection-abort-by-local", "br-connection-page-timeout",
        "le-connection-create-timeout", "br-connection-create-socket"};
    // The whole message must match. One that merely contains such a reason is not taken as out of
    // reach, and bluetooth_failure quotes its first clause instead.
    return std::ranges::find(unanswered, message) != unanswered.end();
}

} // namespace

std::string system_bus_address()
{
    // sd-bus heeds the same variable when it opens the system bus, so the message names the place
    // that was tried.
    char const* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket";
}

result<bus_handle> open_system_bus()
{
    sd_bus* opened = nullptr;
    if (int const connected = sd_bus_open_system(&opened); connected < 0)
        return failure{"cannot reach the system bus (" + system_bus_address() + ": "
                       + std::strerror(-connected) + ")"};
    return bus_handle(opened);
}

std::string bluetooth_failure(sd_bus_error const* error, int code)
{
    // The error names are tested before any text, so that a cause with known advice gets that
    // advice and not the daemon's words.
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)
        != 0)
        return "no Bluetooth service on the system bus (start it: systemctl start bluetooth)";
    if (sd_bus_error_has_name(error, SD_BUS_ERROR_ACCESS_DENIED) != 0)
        return "not allowed to talk to BlueZ on the system bus (where a distribution keeps it to "
               "a group such as bluetooth, join it)";
    if (sd_bus_error_has_names(error, SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT) != 0)
        return "the Bluetooth service did not answer";
    // Must stand before the next test, which takes any message at all.
    if (error != nullptr && error->message != nullptr && out_of_reach(error->message))
        return std::string("out of reach or asleep: ") + error->message;
    if (error != nullptr && error->message != nullptr)
        return first_clause(error->message);
    if (error != nullptr && error->name != nullptr)
        return first_clause(error->name);
    // Reached when the error has neither message nor name, leaving only the code. sd-bus gives
    // errno values negated while strerror wants them positive, so either sign is taken.
    return std::strerror(code < 0 ? -code : code);
}
