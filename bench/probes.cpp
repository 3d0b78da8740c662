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
#include <string_view>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Measures what a program costs beyond wall time: its instruction counts under callgrind and its
// peak resident memory. Each probe starts the program as a child and takes the figure from text,
// either the files callgrind leaves in /tmp or the status the kernel shows in /proc. A peak can
// only be read while the process still holds its memory, so one probe reads it before sending the
// kill and the other at a ptrace stop on the way to exit.
std::string read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The line looks like "VmHWM:   5120 kB": substr(6) drops the label, and stol skips the blanks and
// stops at the unit. A process that is gone or already a zombie has no such line and gives 0.
long high_water_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

} // namespace

// Callgrind replaces %p with the process id, so each process writes its own file. The files stay
// in /tmp and are found by the prefix tag plus a dot, so a tag used before brings the old counts
// in too.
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
    // Callgrind writes its totals as a process ends, so processes the program left running must be
    // gone before /tmp is read.
    reap_leftovers({});
    std::vector<long> counts;
    for (auto const& entry : std::filesystem::directory_iterator("/tmp")) {
        if (!entry.path().filename().string().starts_with(tag + "."))
            continue;
        std::istringstream lines(read_file(entry.path()));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("totals: "))
                counts.push_back(std::stol(line.substr(8)));
    }
    // A directory is listed in no fixed order; sorting makes results comparable between runs.
    std::sort(counts.begin(), counts.end());
    return counts;
}

long followed_stream_peak_kib(std::string const& simulator, long beats)
{
    std::array<int, 2> input{};
    std::array<int, 2> errors{};
    if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(errors.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    std::array<std::string, 3> words{"hb_sim", "--follow", "-"};
    std::array<char*, 4> argv{words[0].data(), words[1].data(), words[2].data(), nullptr};
    pid_t const pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int const null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(input[0], STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0
            || dup2(errors[1], STDERR_FILENO) < 0)
            _exit(127);
        execv(simulator.c_str(), argv.data());
        _exit(127);
    }
    // With this copy of the write end closed, the read loop below sees end of file if the child
    // dies, instead of blocking.
    close(input[0]);
    close(errors[1]);
    // Every line is four bytes long, so lines * 4 cuts at a line end: 2500 beats go out as 4000,
    // 4000 and 2000 bytes.
    std::string const thousand_beats = [] {
        std::string lines;
        for (int i = 0; i < 1000; ++i)
            lines += i % 2 == 0 ? "800\n" : "812\n";
        return lines;
    }();
    for (long sent = 0; sent < beats; sent += 1000) {
        auto const lines = static_cast<std::size_t>(std::min<long>(beats - sent, 1000));
        if (write(input[1], thousand_beats.data(), lines * 4) != static_cast<ssize_t>(lines * 4))
            fail("writing the beats to hb_sim --follow -");
    }
    // A bad line after them is told once every beat before it is read; the
    // stream stays open, since its end would end the service.
    if (write(input[1], "x\n", 2) != 2)
        fail("writing the last line to hb_sim --follow -");
    constexpr std::string_view marker = "is not an RR interval";
    std::string told;
    std::array<char, 512> chunk{};
    ssize_t got = 0;
    // The message may arrive split over several reads, so the search covers all the text gathered
    // so far.
    while (told.find(marker) == std::string::npos
           && (got = read(errors[0], chunk.data(), chunk.size())) > 0)
        told.append(chunk.data(), static_cast<std::size_t>(got));
    // This must come before the kill, since the figure goes away with the process's memory.
    long const peak = high_water_kib(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(input[1]);
    close(errors[0]);
    if (told.find(marker) == std::string::npos)
        give_up("hb_sim --follow - did not read its stream: " + told);
    return peak;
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
    // Takes the child's own SIGSTOP, which holds it before execv until the trace options are set.
    waitpid(pid, nullptr, 0);
    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK);
    ptrace(PTRACE_CONT, pid, 0, 0);
    long peak = 0;
    int status = 0;
    // Runs until no child is left, forked descendants included, so any other child still alive
    // would keep it waiting.
    for (pid_t stopped = 0; (stopped = waitpid(-1, &status, __WALL)) > 0;) {
        if (!WIFSTOPPED(status))
            continue;
        int signal_number = 0;
        // An exit stop carries its event above the signal: SIGTRAP 5 and event 6 give 0x605. Other
        // SIGTRAP and SIGSTOP stops come with tracing and are swallowed; any other signal is
        // handed on to the process.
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
            // Skips the colon and the blank after it.
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname system{};
    uname(&system);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux "
           + system.release;
}
