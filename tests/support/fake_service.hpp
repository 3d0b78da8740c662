// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// The channels as the client and the service must know them, spelled out
// here rather than taken from the program, so that a wrong constant there
// fails the tests.
inline constexpr char request_channel[] = "/tmp/hb_in";
inline constexpr char reply_channel[] = "/tmp/hb_out";
inline std::string const request_bytes("Test\n\0", 6);
inline constexpr std::size_t reply_size = 80;

// The heart-rate service's side of the channels, as the tests need it.
// Every step that could block gives up at a deadline instead.

void make_fifo(char const* path);
void make_file(char const* path, std::string_view content);
// The file's bytes, or nothing when there is no file at the path.
[[nodiscard]] std::optional<std::string> file_content(char const* path);
[[nodiscard]] bool path_exists(char const* path);

// Reads the request pipe until its writer closes it; nothing if no request
// came by the deadline.
[[nodiscard]] std::optional<std::string> take_request();
// Waits for a reader on the reply pipe, writes the reply in one write unless
// it is empty, and closes; false if no reader came by the deadline.
[[nodiscard]] testing::AssertionResult answer(std::string_view reply);

// A client's side of a served pair of pipes, for bytes that hb_query would
// never send: writes all of them to the request pipe by the deadline.
[[nodiscard]] testing::AssertionResult send_bytes(std::string_view bytes);
// Reads exactly this many bytes from the reply pipe into `taken`; fails,
// saying how many came, if they did not all come by the deadline.
[[nodiscard]] testing::AssertionResult take_reply_bytes(std::size_t size, std::string& taken);
// A service manager's socket for a service's notifications, bound at the
// path; -1 if it cannot be.
[[nodiscard]] int notification_socket(char const* path);
// Neither channel is left at its path.
[[nodiscard]] testing::AssertionResult no_channels_left();
// How many bytes wait in the named pipe, looked at without taking any.
[[nodiscard]] std::optional<std::size_t> bytes_in_pipe(char const* path);
