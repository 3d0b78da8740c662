// SPDX-License-Identifier: MIT
#include "measurements.hpp"

#include "subreaper.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Starts a program with standard output on `output`
// (the null device unless given) and returns its process id. posix_spawn
// does not copy this process's memory, so the spawn costs little and the
// same for every command.
pid_t spawn(std::string const& path, std::vector<std::string> words, int output = -1)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    static int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output >= 0 ? output : null, STDOUT_FILENO);
    pid_t pid = 0;
    errno = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (errno != 0)
        fail("posix_spawn " + words.front());
    return pid;
}

long high_water_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

[[noreturn]] void fail(std::string const& what)
{
    std::cerr << "hb_bench: " << what << ": " << std::strerror(errno) << '\n';
    std::exit(1);
}

// A name for the program that stays valid once /tmp is mounted over.
std::string open_executable(std::string const& path)
{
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
    if (!(file << content))
        fail(path);
}

// Reaps the processes that a measured run left behind (the client's sender,
// the shell's background job), all but the simulator.
void reap_leftovers(pid_t simulator)
{
    for (;;) {
        auto pids = children();
        std::erase(pids, simulator);
        if (pids.empty())
            return;
        for (pid_t const pid : pids)
            waitpid(pid, nullptr, 0);
    }
}

double run_once(command const& row)
{
    if (setns(row.mount_namespace, CLONE_NEWNS) != 0)
        fail("setns");
    auto const start = std::chrono::steady_clock::now();
    pid_t const pid = spawn(row.executable, row.words);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        fail("waitpid");
    auto const end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "hb_bench: " << row.name << " failed (wait status " << status << ")\n";
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> values)
{
    auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double median_ratio(std::vector<double> const& top, std::vector<double> const& bottom)
{
    std::vector<double> ratios(top.size());
    std::transform(top.begin(), top.end(), bottom.begin(), ratios.begin(), std::divides<>());
    return median(ratios);
}

// Starts the simulator in the current mount namespace and waits until it
// says that it serves.
pid_t start_simulator(std::string const& executable)
{
    std::array<int, 2> ready{};
    if (pipe2(ready.data(), O_CLOEXEC) != 0)
        fail("pipe");
    pid_t const pid = spawn(executable, {"hb_sim", "--seed", "1"}, ready[1]);
    close(ready[1]);
    char first = 0;
    if (read(ready[0], &first, 1) != 1) {
        std::cerr << "hb_bench: the simulator did not start\n";
        std::exit(1);
    }
    close(ready[0]);
    return pid;
}

// User-space instructions of each process of one run, as callgrind counts
// them; empty if valgrind is not installed.
std::vector<long> instructions(std::string const& executable, std::string const& tag)
{
    if (access("/usr/bin/valgrind", X_OK) != 0)
        return {};
    // valgrind is a script that execs its tool: the program's descriptor
    // must survive that exec.
    int const program = open(executable.c_str(), O_PATH);
    pid_t const pid =
        spawn("/usr/bin/valgrind", {"valgrind", "--tool=callgrind", "--log-file=/dev/null",
                                    "--callgrind-out-file=/tmp/" + tag + ".%p",
                                    "/proc/self/fd/" + std::to_string(program)});
    waitpid(pid, nullptr, 0);
    close(program);
    reap_leftovers(-1);
    std::vector<long> counts;
    for (auto const& entry : std::filesystem::directory_iterator("/tmp")) {
        if (!entry.path().filename().string().starts_with(tag + "."))
            continue;
        std::istringstream lines(read_file(entry.path()));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("totals: "))
                counts.push_back(std::stol(line.substr(8)));
    }
    std::sort(counts.begin(), counts.end());
    return counts;
}

// The peak resident memory, in KiB, of any process of one run. A wait's
// rusage would count the memory of this process too, which the spawned
// one shares until its exec; so each process is traced and its own peak
// read just before it exits.
long peak_resident_kib(std::string const& executable)
{
    std::string name = "hb_query";
    std::array<char*, 2> argv{name.data(), nullptr};
    pid_t const pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int const null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || ptrace(PTRACE_TRACEME, 0, 0, 0) != 0
            || raise(SIGSTOP) != 0)
            _exit(127);
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK);
    ptrace(PTRACE_CONT, pid, 0, 0);
    long peak = 0;
    int status = 0;
    for (pid_t stopped = 0; (stopped = waitpid(-1, &status, __WALL)) > 0;) {
        if (!WIFSTOPPED(status))
            continue;
        int signal_number = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            peak = std::max(peak, high_water_kib(stopped));
        else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP)
            signal_number = WSTOPSIG(status);
        ptrace(PTRACE_CONT, stopped, 0, signal_number);
    }
    return peak;
}

std::string machine()
{
    std::string model = "unknown processor";
    std::istringstream cpu(read_file("/proc/cpuinfo"));
    for (std::string line; std::getline(cpu, line);)
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname system{};
    uname(&system);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux "
           + system.release;
}
