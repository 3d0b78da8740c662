// SPDX-License-Identifier: MIT
#include "probes.hpp"

#include "processes.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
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

long high_water_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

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

// A wait's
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
