// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

#include <string>
#include <string_view>
#include <vector>

#include <sched.h>
#include <sys/types.h>

// Stops the benchmark with the reason, for a failure of the system.
// Ends the benchmark: `fail` for a call that set errno, which it names;
// `give_up` for any other reason, which `what` says whole.
[[noreturn]] void fail(std::string const& what);
[[noreturn]] void give_up(std::string const& what);

// What a wait for another process gives it at most before the benchmark
// gives up.
inline constexpr auto patience = std::chrono::seconds(30);
// A name for the program that stays valid once /tmp is mounted over.
[[nodiscard]] std::string open_executable(std::string const& path);
[[nodiscard]] int current_mount_namespace();
void write_file(char const* path, std::string const& content);
// Starts a program with its standard input, output and error on the given
// descriptors: the null device for input and output, and this program's own
// error, unless given. Returns its process id.
[[nodiscard]] pid_t spawn(std::string const& path, std::vector<std::string> words, int output = -1,
                          int input = -1, int errors = -1);
// Reaps the processes that a measured run left behind (the client's sender,
// the shell's background job), all but the services.
void reap_leftovers(std::vector<pid_t> const& services);
// The wall time of one run of a program in the given mount namespace, in
// microseconds, from its start to the end of its first process; `name` is
// what a failure calls it.
[[nodiscard]] double run_once(std::string const& name, int mount_namespace,
                              std::string const& executable, std::vector<std::string> const& words);
// Starts a service and waits until its first line says that it serves; its
// standard error goes to `errors` where given.
[[nodiscard]] pid_t start_service(std::string const& service, std::vector<std::string> const& words,
                                  int errors = -1);
// Stops the service, reaping it and what it left behind.
void stop_service(pid_t pid);
// Asks a service through its request and reply pipes until a reply shows
// the text.
void ask_until_shown(int requests, int replies, std::string_view shown);

// Enters a private /tmp of its own, empty.
void enter_fresh_private_tmp();

// A service started in the current /tmp, asked directly through its pipes,
// which stay open wherever the benchmark goes next.
struct private_service {
    pid_t pid = -1;
    int requests = -1;
    int replies = -1;
};
[[nodiscard]] private_service start_private_service(std::string const& program,
                                                    std::vector<std::string> const& words,
                                                    int errors = -1);
void stop_private_service(private_service const& served);

// Holds the benchmark, and what it starts meanwhile, to the processor it
// runs on, for as long as it lives.
class on_one_processor {
public:
    on_one_processor();
    on_one_processor(on_one_processor const&) = delete;
    on_one_processor& operator=(on_one_processor const&) = delete;
    ~on_one_processor();

private:
    cpu_set_t all_{};
};
