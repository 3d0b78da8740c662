// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

// User-space instructions of each process of one run, as callgrind counts
// them, fewest first; empty if valgrind is not installed.
[[nodiscard]] std::vector<long> instructions(std::string const& executable, std::string const& tag);
// The peak resident memory, in KiB, of any process of one run.
[[nodiscard]] long peak_resident_kib(std::string const& executable);
// The processor, its cores and the kernel.
[[nodiscard]] std::string machine();
