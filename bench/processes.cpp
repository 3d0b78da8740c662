// SPDX-License-Identifier: MIT
#include "processes.hpp"

#include "argv.hpp"
#include "private_tmp.hpp"
#include "subreaper.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <tuple>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn does not copy this process's memory, so the spawn costs little
// and the same for every command.
pid_t spawn(std::string const& path, std::vector<std::string> words, int output, int input,
            int errors)
{
    auto argv = argv_of(words);
    // Opened once and shared by every spawn, read-write because it stands in for input as well as
    // output. The child keeps only the copies made by dup2, which do not carry the close-on-exec
    // flag.
    static int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output >= 0 ? output : null, STDOUT_FILENO);
    if (errors >= 0)
        posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so it is stored there for
    // `fail` to name. The program is found by `path` alone; the first word is only what it sees as
    // its own name.
    errno = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (errno != 0)
        fail("posix_spawn " + words.front());
    return pid;
}

[[noreturn]] void fail(std::string const& what)
{
    std::cerr << "hb_bench: " << what << ": " << std::strerror(errno) << '\n';
    std::exit(1);
}

[[noreturn]] void give_up(std::string const& what)
{
    std::cerr << "hb_bench: " << what << '\n';
    std::exit(1);
}

std::string open_executable(std::string const& path)
{
    // Left open on purpose: the name returned below refers to this descriptor, so it works only
    // while that is open. A spawned child resolves it before its exec closes the descriptor.
    int const fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        fail(path);
    return "/proc/self/fd/" + std::to_string(fd);
}

int current_mount_namespace()
{
    int const fd = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("/proc/self/ns/mnt");
    return fd;
}

void write_file(char const* path, std::string const& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A failed open leaves the stream failed too, so this one test covers both.
    if (!(file << content))
        fail(path);
}

void reap_leftovers(std::vector<pid_t> const& services)
{
    for (;;) {
        // Listed afresh each round, since a process that ends can leave children of its own to a
        // subreaper. The waits below have no time limit, so a leftover has to end by itself.
        auto pids = children();
        for (pid_t const service : services)
            std::erase(pids, service);
        if (pids.empty())
            return;
        for (pid_t const pid : pids)
            waitpid(pid, nullptr, 0);
    }
}

double run_once(std::string const& name, int mount_namespace, std::string const& executable,
                std::vector<std::string> const& words)
{
    // Done before the clock starts. The benchmark itself moves and stays there, and the child
    // inherits the namespace.
    if (setns(mount_namespace, CLONE_NEWNS) != 0)
        fail("setns");
    auto const start = std::chrono::steady_clock::now();
    pid_t const pid = spawn(executable, words);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        fail("waitpid");
    auto const end = std::chrono::steady_clock::now();
    // A failed run ends the benchmark instead of counting as a time. The status is printed raw:
    // exit code 1 shows as 256, death by SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "hb_bench: " << name << " failed (wait status " << status << ")\n";
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

pid_t start_service(std::string const& service, std::vector<std::string> const& words, int errors)
{
    std::array<int, 2> ready{};
    if (pipe2(ready.data(), O_CLOEXEC) != 0)
        fail("pipe");
    pid_t const pid = spawn(service, words, ready[1], -1, errors);
    // With this copy open, a service that died before writing would never give the read below its
    // end of file, and the benchmark would hang.
    close(ready[1]);
    char first = 0;
    if (read(ready[0], &first, 1) != 1)
        give_up(words.front() + " did not start");
    close(ready[0]);
    return pid;
}

void stop_service(pid_t pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // Waits for every remaining child, so no other service may be running.
    reap_leftovers({});
}

void ask_until_shown(int requests, int replies, std::string_view shown)
{
    // The request is six bytes, as sizeof counts the terminating null.
    constexpr char request[] = "Test\n";
    std::array<char, 80> reply{};
    auto const until = std::chrono::steady_clock::now() + patience;
    do {
        if (std::chrono::steady_clock::now() >= until)
            give_up("a service did not show \"" + std::string(shown) + "\" within "
                    + std::to_string(patience.count()) + " s");
        // A short transfer sets no errno, so a zero left here tells it from a failed call.
        errno = 0;
        if (write(requests, request, sizeof request) != sizeof request
            || read(replies, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
            if (errno == 0)
                give_up("asking a service: a short request or reply");
            fail("asking a service");
        }
    } while (std::string_view(reply.data()) != shown);
}

void enter_fresh_private_tmp()
{
    if (auto const made = make_private_tmp(); !made)
        give_up("no private /tmp (" + made.why() + ")");
}

private_service start_private_service(std::string const& program,
                                      std::vector<std::string> const& words, int errors)
{
    private_service started;
    started.pid = start_service(program, words, errors);
    // start_service has returned, so the service already serves. The paths are looked up in the
    // current /tmp, so both are opened before the benchmark enters another.
    started.requests = open("/tmp/hb_in", O_WRONLY | O_CLOEXEC);
    started.replies = open("/tmp/hb_out", O_RDONLY | O_CLOEXEC);
    if (started.requests < 0 || started.replies < 0)
        fail("opening the pipes of " + words.front());
    return started;
}

void stop_private_service(private_service const& served)
{
    close(served.requests);
    close(served.replies);
    // Only this process is waited for, unlike in stop_service, so that other services can run on.
    kill(served.pid, SIGTERM);
    waitpid(served.pid, nullptr, 0);
}

on_one_processor::on_one_processor()
{
    if (sched_getaffinity(0, sizeof all_, &all_) != 0)
        fail("sched_getaffinity");
    cpu_set_t one{};
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        fail("sched_setaffinity");
}

on_one_processor::~on_one_processor()
{
    // Restores only the calling thread: what was started meanwhile inherited the single processor
    // and keeps it.
    std::ignore = sched_setaffinity(0, sizeof all_, &all_);
}
