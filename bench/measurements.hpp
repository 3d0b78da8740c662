// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// One command to time, in the mount namespace that holds its channels.
struct command {
    std::string name;
    int mount_namespace;
    std::string executable;
    std::vector<std::string> words;
    std::vector<double> micros;
};

// Stops the benchmark with the reason, for a failure of the system.
[[noreturn]] void fail(std::string const& what);
// A name for the program that stays valid once /tmp is mounted over.
[[nodiscard]] std::string open_executable(std::string const& path);
[[nodiscard]] int current_mount_namespace();
void write_file(char const* path, std::string const& content);
// Reaps the processes that a measured run left behind (the client's sender,
// the shell's background job), all but the simulator.
void reap_leftovers(pid_t simulator);
// The wall time of one run of the command, in microseconds, from its start
// to the end of its first process.
[[nodiscard]] double run_once(command const& row);
[[nodiscard]] double median(std::vector<double> values);
// The median of the ratios, round by round.
[[nodiscard]] double median_ratio(std::vector<double> const& top,
                                  std::vector<double> const& bottom);
// Starts the simulator in the current mount namespace and waits until it
// serves.
[[nodiscard]] pid_t start_simulator(std::string const& executable);
// User-space instructions of each process of one run, as callgrind counts
// them, fewest first; empty if valgrind is not installed.
[[nodiscard]] std::vector<long> instructions(std::string const& executable, std::string const& tag);
// The peak resident memory, in KiB, of any process of one run.
[[nodiscard]] long peak_resident_kib(std::string const& executable);
// The processor, its cores and the kernel.
[[nodiscard]] std::string machine();
