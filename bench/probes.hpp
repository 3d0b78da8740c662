// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// User-space instructions of each process of one run, as callgrind counts
// them, fewest first; empty if valgrind is not installed.
[[nodiscard]] std::vector<long> instructions(std::string const& executable, std::string const& tag);
// The peak resident memory, in KiB, of any process of one run.
[[nodiscard]] long peak_resident_kib(std::string const& executable);
// The peak resident memory, in KiB, of the simulator following a stream of
// this many beats on its standard input, read once the stream has ended.
[[nodiscard]] long followed_stream_peak_kib(std::string const& simulator, long beats);
// The processor, its cores and the kernel.
[[nodiscard]] std::string machine();
