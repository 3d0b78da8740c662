// SPDX-License-Identifier: MIT
// Measures what one query costs against yardsticks, alternating the commands
// round by round so that the machine's drift hits each of them alike. Every
// command runs in a private /tmp: one mount namespace holds regular-file
// channels, another the simulator's named pipes.

#include "private_tmp.hpp"
#include "subreaper.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char usage[] = "usage: hb_bench --floor FILE --forking-floor FILE --query FILE "
                         "--dynamic-query FILE --sim FILE [--rounds N]\n";
constexpr char shell_query[] = "printf 'Test\\n\\0' > /tmp/hb_in & head -c 80 /tmp/hb_out";
constexpr int least_rounds = 1000;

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

struct command {
    std::string name;
    int mount_namespace;
    std::string executable;
    std::vector<std::string> words;
    std::vector<double> micros;
};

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

long high_water_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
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

char const* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char** argv)
{
    std::string floor_path, forking_floor_path, query_path, dynamic_path, sim_path;
    int rounds = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const option = argv[i];
        std::string const value = argv[i + 1];
        if (option == "--floor")
            floor_path = value;
        else if (option == "--forking-floor")
            forking_floor_path = value;
        else if (option == "--query")
            query_path = value;
        else if (option == "--dynamic-query")
            dynamic_path = value;
        else if (option == "--sim")
            sim_path = value;
        else if (option == "--rounds")
            rounds = std::max(least_rounds, std::atoi(value.c_str()));
        else
            floor_path.clear();
    }
    if (floor_path.empty() || forking_floor_path.empty() || query_path.empty()
        || dynamic_path.empty() || sim_path.empty() || argc % 2 == 0) {
        std::cerr << usage;
        return 2;
    }

    // The build may live under /tmp: open everything before mounting over it.
    auto const floor = open_executable(floor_path);
    auto const forking_floor = open_executable(forking_floor_path);
    auto const query = open_executable(query_path);
    auto const dynamic_query = open_executable(dynamic_path);
    auto const sim = open_executable(sim_path);
    auto const shell = open_executable("/bin/sh");

    if (std::string const why = enter_private_tmp(); !why.empty()) {
        std::cerr << "hb_bench: no private /tmp (" << why << ")\n";
        return 1;
    }
    become_subreaper();
    write_file("/tmp/hb_in", "");
    write_file("/tmp/hb_out", "72 bpm");
    int const files = current_mount_namespace();

    if (unshare(CLONE_NEWNS) != 0 || mount("hb_bench_tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        fail("a second private /tmp");
    pid_t const simulator = start_simulator(sim);
    int const pipes = current_mount_namespace();

    std::vector<command> rows = {
        {"hb_query, static (regular files)", files, query, {"hb_query"}, {}},
        {"floor: static program doing nothing", files, floor, {"hb_floor"}, {}},
        {"shell: printf & head (regular files)", files, shell, {"sh", "-c", shell_query}, {}},
        {"hb_query, dynamic (regular files)", files, dynamic_query, {"hb_query"}, {}},
        {"hb_query via hb_sim (named pipes)", pipes, query, {"hb_query"}, {}},
        {"floor that forks: static program that only forks",
         files,
         forking_floor,
         {"hb_floor_fork"},
         {}},
    };
    for (auto& row : rows)
        row.micros.reserve(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& row = rows[(i + static_cast<std::size_t>(round)) % rows.size()];
            row.micros.push_back(run_once(row));
            reap_leftovers(simulator);
        }
    }
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);

    if (setns(files, CLONE_NEWNS) != 0)
        fail("setns");
    auto const query_instructions = instructions(query, "query");
    auto const floor_instructions = instructions(floor, "floor");
    long const query_kib = peak_resident_kib(query);
    long const floor_kib = peak_resident_kib(floor);

    auto const& client = rows[0].micros;
    auto const& nothing = rows[1].micros;
    auto const& shell_times = rows[2].micros;
    std::printf("Machine: %s\n", machine().c_str());
    std::printf("Median wall time of %d runs each, alternated:\n\n", rounds);
    std::printf("| # | command | median µs | paired ratio to the floor |\n");
    std::printf("|---|---|---|---|\n");
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("| %zu | %s | %.0f | %.2f |\n", i + 1, rows[i].name.c_str(),
                    median(rows[i].micros), median_ratio(rows[i].micros, nothing));

    double const to_floor = median_ratio(client, nothing);
    double const to_shell = median_ratio(client, shell_times);
    std::printf("\nhb_query / floor: %.2f (target at most 1.30: %s)\n", to_floor,
                verdict(to_floor <= 1.3));
    std::printf("hb_query / shell: %.2f (target at most 0.25: %s)\n", to_shell,
                verdict(to_shell <= 0.25));
    if (!query_instructions.empty() && floor_instructions.size() == 1) {
        double const ratio = static_cast<double>(query_instructions.back())
                             / static_cast<double>(floor_instructions.front());
        std::printf("user-space instructions per process: hb_query %ld and %ld, floor %ld; "
                    "ratio %.3f (target at most 1.10: %s)\n",
                    query_instructions.front(), query_instructions.back(),
                    floor_instructions.front(), ratio, verdict(ratio <= 1.1));
    } else {
        std::printf("user-space instructions: valgrind is not installed\n");
    }
    std::printf("peak resident memory: hb_query %ld KiB, floor %ld KiB (target at most 1024: %s)\n",
                query_kib, floor_kib, verdict(query_kib <= 1024));
    return 0;
}
