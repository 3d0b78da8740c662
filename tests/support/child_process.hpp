// SPDX-License-Identifier: MIT
#pragma once

#include "subreaper.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

// Long enough for a loaded machine; a test that passes never waits it out.
inline constexpr std::chrono::milliseconds patience{15000};

// Checks `done` every millisecond until it holds; false if it still does
// not once the time is up.
template <typename Done>
[[nodiscard]] bool poll_until(Done done, std::chrono::milliseconds limit = patience)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct process_options {
    // The program to run; the client's when not set.
    int executable = -1;
    std::string name = "hb_query";
    // What failures call it.
    std::string role = "client";
    std::vector<std::string> arguments;
    // Runs the program under this command, given as /proc/self/fd/N.
    std::vector<std::string> wrapper;
    // Has the kernel refuse every new process with EAGAIN.
    bool refuse_fork = false;
    // Has the kernel refuse every wait on an epoll set with EINVAL.
    bool refuse_waits = false;
    // A sanitized build's leak checker needs a descriptor and a thread of
    // its own at exit, which a program held to too few cannot have.
    bool leak_check = true;
    // Stand in for the captured standard output and error when set.
    char const* output_path = nullptr;
    // Stands in for /dev/null as the standard input when set.
    int input_fd = -1;
    int output_fd = -1;
    int errors_fd = -1;
    // Variables to set in its environment, as NAME=VALUE.
    std::vector<std::string> environment;
    // Standard descriptors to leave closed, as a caller's `<&-` does.
    std::vector<int> closed;
    // Runs the program with this directory as its root; the program must
    // need no file from outside it.
    char const* root = nullptr;
    // Runs the program as this user and group instead of the test's.
    std::optional<uid_t> user;
    // With `user`, a real user id other than it, as a set-user-id program
    // has.
    std::optional<uid_t> real_user;
};

// How a process ended, in words: "exited with status 3", "was killed by
// SIGPIPE".
[[nodiscard]] std::string ending_of(int wait_status);

// One run of a built program, its standard output and error captured. A
// program that cannot be started says why on its standard error and exits
// with status 127.
class child_process {
public:
    explicit child_process(process_options const& options = {});
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;
    ~child_process();

    // Waits for the process (not its children) to end; at the deadline it is
    // killed and the wait fails.
    [[nodiscard]] testing::AssertionResult ends(std::chrono::milliseconds limit = patience);
    // Waits for it to end and checks that it exited with this status.
    [[nodiscard]] testing::AssertionResult exits_with(int code,
                                                      std::chrono::milliseconds limit = patience);
    // Waits until the standard output holds the text; fails at the deadline
    // or as soon as the process has ended without printing it.
    [[nodiscard]] testing::AssertionResult prints(std::string_view text,
                                                  std::chrono::milliseconds limit = patience);
    [[nodiscard]] bool running();
    void signal(int number) const;
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string const& role() const { return role_; }
    [[nodiscard]] std::string output() const;
    [[nodiscard]] std::string errors() const;

private:
    [[nodiscard]] std::string with_errors(std::string what) const;

    std::string role_;
    pid_t pid_ = -1;
    int status_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Open the built executables; call before /tmp is mounted over, since the
// build may live under it.
[[nodiscard]] int client_executable();
[[nodiscard]] int simulator_executable();
// Whether a program can be found on the PATH.
[[nodiscard]] bool on_path(std::string_view program);
// The program found on the PATH, opened to be run, or -1.
[[nodiscard]] int program_on_path(std::string_view program);

// Waits for the next child other than the given one to end, and checks how
// it ended: `who` is what the failure calls it. Senders are such children,
// once their receiver has ended.
[[nodiscard]] testing::AssertionResult child_exits_with(int code, char const* who,
                                                        pid_t other_than = -1,
                                                        std::chrono::milliseconds limit = patience);
[[nodiscard]] char process_state(pid_t pid);
// Waits until the process sleeps, blocked in a call; fails at the deadline
// or as soon as it has ended.
[[nodiscard]] testing::AssertionResult comes_to_wait(pid_t pid, char const* who);
void kill_children();
// Reaps the children that have ended, all but the given one.
void reap_ended_children(pid_t other_than);
