// SPDX-License-Identifier: MIT
#include "service_costs.hpp"

#include "processes.hpp"
#include "statistics.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char strace_path[] = "/usr/bin/strace";
constexpr auto idle_window = std::chrono::seconds(3);

std::string read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A number of /proc/PID/status, such as "TracerPid".
long status_field(pid_t pid, std::string const& name)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":"))
            return std::stol(line.substr(name.size() + 1));
    return 0;
}

// The calls of strace -c's summary: its last line, "100.00 S U CALLS [ERRORS] total".
long total_calls(std::string const& summary)
{
    std::istringstream lines(summary);
    long calls = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        if (fields.size() >= 5 && fields.back() == "total")
            calls = std::stol(fields[3]);
    }
    return calls;
}

} // namespace

namespace {

// Runs one query of the service and checks that it got its reply.
void ask_once(std::string const& client, std::string const& service_name)
{
    int status = 0;
    pid_t const asked = spawn(client, {"hb_query"});
    if (waitpid(asked, &status, 0) != asked || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        give_up("a query of " + service_name
                + (WIFEXITED(status)
                       ? " exited with status " + std::to_string(WEXITSTATUS(status))
                       : " was killed by signal " + std::to_string(WTERMSIG(status))));
}

// All the calls the service makes while it is traced over this many
// queries, one after another.
long traced_calls(std::string const& service, std::vector<std::string> const& words,
                  std::string const& client, int requests)
{
    pid_t const served = start_service(service, words);
    pid_t const tracer = spawn(
        strace_path, {"strace", "-q", "-c", "-o", "/tmp/calls.txt", "-p", std::to_string(served)});
    auto const until = std::chrono::steady_clock::now() + patience;
    while (status_field(served, "TracerPid") == 0) {
        if (std::chrono::steady_clock::now() >= until)
            give_up("strace did not trace the service within " + std::to_string(patience.count())
                    + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < requests; ++i) {
        ask_once(client, words.front());
        // Each sender has delivered its request once its client has a reply;
        // those that have ended are reaped, never the tracer.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);
    stop_service(served);
    return total_calls(read_file("/tmp/calls.txt"));
}

} // namespace

// The calls of a longer run less those of a shorter one, so that the
// calls of starting and stopping the trace count for neither.
std::optional<double> calls_per_request(std::string const& service,
                                        std::vector<std::string> const& words,
                                        std::string const& client, int requests)
{
    if (access(strace_path, X_OK) != 0)
        return std::nullopt;
    int const fewer = requests / 5;
    long const few_calls = traced_calls(service, words, client, fewer);
    long const many_calls = traced_calls(service, words, client, requests);
    return static_cast<double>(many_calls - few_calls) / (requests - fewer);
}

namespace {

// Nanoseconds that the process has spent on a processor: the first field of
// its schedstat.
long long on_cpu_ns(pid_t pid)
{
    std::istringstream fields(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
    long long nanoseconds = 0;
    fields >> nanoseconds;
    return nanoseconds;
}

struct running_service {
    pid_t pid = -1;
    int mount_namespace = -1;
};

running_service start_in_fresh_tmp(std::string const& service,
                                   std::vector<std::string> const& words)
{
    enter_fresh_private_tmp();
    running_service started;
    started.pid = start_service(service, words);
    started.mount_namespace = current_mount_namespace();
    return started;
}

} // namespace

paired_cpu cpu_us_per_request(std::vector<service_command> const& services,
                              std::string const& client, int rounds, int requests)
{
    // Across processors, a wake-up from idle costs more than any service's
    // work, and varies more.
    on_one_processor const pinned;
    std::vector<running_service> served;
    std::vector<pid_t> service_pids;
    for (auto const& service : services) {
        served.push_back(start_in_fresh_tmp(service.program, service.words));
        service_pids.push_back(served.back().pid);
    }
    std::vector<std::vector<double>> us(services.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t which = 0; which < served.size(); ++which) {
            if (setns(served[which].mount_namespace, CLONE_NEWNS) != 0)
                fail("setns");
            long long const before = on_cpu_ns(served[which].pid);
            for (int i = 0; i < requests; ++i) {
                ask_once(client, services[which].words.front());
                reap_leftovers(service_pids);
            }
            us[which].push_back(static_cast<double>(on_cpu_ns(served[which].pid) - before) / 1000.0
                                / requests);
        }
    // Each is stopped before any is waited for, so that none waits on
    // another.
    for (auto const& stopped : served) {
        kill(stopped.pid, SIGTERM);
        close(stopped.mount_namespace);
    }
    for (auto const& stopped : served)
        waitpid(stopped.pid, nullptr, 0);
    reap_leftovers({});
    paired_cpu costs;
    for (auto const& times : us) {
        std::vector<double> ratios;
        std::vector<double> to_first;
        for (std::size_t round = 0; round < times.size(); ++round) {
            ratios.push_back(times[round] / us.back()[round]);
            to_first.push_back(times[round] / us.front()[round]);
        }
        costs.ratio_to_first.push_back(median(to_first));
        costs.us.push_back(median(times));
        costs.ratio.push_back(median(ratios));
        costs.ratio_p10.push_back(percentile(ratios, 0.1));
        costs.ratio_p90.push_back(percentile(ratios, 0.9));
    }
    return costs;
}

double wakeups_per_minute(pid_t served, std::chrono::seconds window)
{
    // Each sleep ends in a wake-up; being preempted while running is none.
    long const before = status_field(served, "voluntary_ctxt_switches");
    std::this_thread::sleep_for(window);
    long const after = status_field(served, "voluntary_ctxt_switches");
    return static_cast<double>(after - before) * 60.0
           / std::chrono::duration<double>(window).count();
}

double idle_wakeups_per_minute(std::string const& service, std::vector<std::string> const& words)
{
    pid_t const served = start_service(service, words);
    // Settled once it has served.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double const wakeups = wakeups_per_minute(served, idle_window);
    stop_service(served);
    return wakeups;
}
