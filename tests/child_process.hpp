// SPDX-License-Identifier: MIT
#pragma once

#include "subreaper.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

inline constexpr std::chrono::milliseconds patience{5000};

struct process_options {
    // The program to run; the client's when not set.
    int executable = -1;
    std::string name = "hb_query";
    std::vector<std::string> arguments;
    // Runs the program under this command, given as /proc/self/fd/N.
    std::vector<std::string> wrapper;
    // Has the kernel refuse every new process with EAGAIN.
    bool refuse_fork = false;
    // Stands in for the captured standard output when set.
    char const* output_path = nullptr;
    int output_fd = -1;
    // Stands in for the captured standard error when set.
    int errors_fd = -1;
    // Runs the program as this user and group instead of the test's.
    std::optional<uid_t> user;
};

// One run of a built program, its standard output and error captured.
class child_process {
public:
    explicit child_process(process_options const& options = {});
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;
    ~child_process();

    // Waits for the process (not its children) to end; false if it had not
    // by the deadline, and then it is killed.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = patience);
    [[nodiscard]] bool running();
    // Waits until the standard output holds the text; false at the deadline
    // or as soon as the process has ended without printing it.
    [[nodiscard]] bool wait_for_output(std::string_view text,
                                       std::chrono::milliseconds limit = patience);
    void signal(int number) const;
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string output() const;
    [[nodiscard]] std::string errors() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Open the built executables; call before /tmp is mounted over, since the
// build may live under it.
[[nodiscard]] int client_executable();
[[nodiscard]] int simulator_executable();

// The wait status of the next child other than the given one to end, or
// nothing by the deadline.
[[nodiscard]] std::optional<int> wait_for_child(pid_t other_than = -1,
                                                std::chrono::milliseconds limit = patience);
[[nodiscard]] char process_state(pid_t pid);
void kill_children();
// Reaps the children that have ended, all but the given one.
void reap_ended_children(pid_t other_than);
