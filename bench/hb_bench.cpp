// SPDX-License-Identifier: MIT
// Measures what one query costs against yardsticks, alternating the commands
// round by round so that the machine's drift hits each of them alike. Every
// command runs in a private /tmp: one mount namespace holds regular-file
// channels, another the simulator's named pipes.

#include "bench_options.hpp"
#include "measurements.hpp"
#include "private_tmp.hpp"
#include "subreaper.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>

namespace {

constexpr char shell_query[] = "printf 'Test\\n\\0' > /tmp/hb_in & head -c 80 /tmp/hb_out";

// The targets, as the README states them. The fork that the two-process
// design needs is the limit of the wall time, so the client is measured
// against a program that only forks.
constexpr double most_time_to_forking_floor = 1.10;
constexpr double most_instructions_to_floor = 1.10;
constexpr long most_resident_kib = 1024;

struct results {
    std::vector<command> rows;
    std::vector<long> query_instructions;
    std::vector<long> floor_instructions;
    long query_kib = 0;
    long floor_kib = 0;
};

command const& row_named(std::vector<command> const& rows, std::string const& name)
{
    auto const found = std::find_if(rows.begin(), rows.end(),
                                    [&](command const& row) { return row.name == name; });
    if (found == rows.end())
        fail("no row named " + name);
    return *found;
}

results measure(bench_options const& chosen)
{
    // The build may live under /tmp: open everything before mounting over it.
    auto const floor = open_executable(chosen.floor);
    auto const forking_floor = open_executable(chosen.forking_floor);
    auto const query = open_executable(chosen.query);
    auto const dynamic_query = open_executable(chosen.dynamic_query);
    auto const sim = open_executable(chosen.simulator);
    auto const shell = open_executable("/bin/sh");

    if (std::string const why = make_private_tmp(); !why.empty())
        fail("no private /tmp (" + why + ")");
    if (!become_subreaper())
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    write_file("/tmp/hb_in", "");
    write_file("/tmp/hb_out", "72 bpm");
    int const files = current_mount_namespace();
    if (std::string const why = make_private_tmp(); !why.empty())
        fail("no second private /tmp (" + why + ")");
    pid_t const simulator = start_simulator(sim);
    int const pipes = current_mount_namespace();

    results measured;
    measured.rows = {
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
    auto& rows = measured.rows;
    for (auto& row : rows)
        row.micros.reserve(static_cast<std::size_t>(chosen.rounds));
    for (int round = 0; round < chosen.rounds; ++round) {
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
    measured.query_instructions = instructions(query, "query");
    measured.floor_instructions = instructions(floor, "floor");
    measured.query_kib = peak_resident_kib(query);
    measured.floor_kib = peak_resident_kib(floor);
    return measured;
}

// Prints one target's line; true if it was met.
bool report_target(char const* what, double measured, double limit, int decimals, char const* unit)
{
    bool const met = measured <= limit;
    std::printf("%s: %.*f%s (target at most %.*f%s: %s)\n", what, decimals, measured, unit,
                decimals, limit, unit, met ? "met" : "MISSED");
    return met;
}

void report(results const& measured, int rounds)
{
    auto const& rows = measured.rows;
    auto const& nothing = row_named(rows, "floor: static program doing nothing").micros;
    std::printf("Machine: %s\n", machine().c_str());
    std::printf("Median wall time of %d runs each, alternated:\n\n", rounds);
    std::printf("| # | command | median µs | paired ratio to the floor |\n");
    std::printf("|---|---|---|---|\n");
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("| %zu | %s | %.0f | %.2f |\n", i + 1, rows[i].name.c_str(),
                    median(rows[i].micros), median_ratio(rows[i].micros, nothing));
    std::printf("\n");

    auto const& client = row_named(rows, "hb_query, static (regular files)").micros;
    auto const& forking =
        row_named(rows, "floor that forks: static program that only forks").micros;
    std::vector<bool> met;
    met.push_back(report_target("hb_query / floor that forks, wall time",
                                median_ratio(client, forking), most_time_to_forking_floor, 2, ""));
    if (!measured.query_instructions.empty() && measured.floor_instructions.size() == 1) {
        std::printf("user-space instructions per process: hb_query %ld and %ld, floor %ld\n",
                    measured.query_instructions.front(), measured.query_instructions.back(),
                    measured.floor_instructions.front());
        met.push_back(
            report_target("hb_query / floor, user-space instructions of its larger process",
                          static_cast<double>(measured.query_instructions.back())
                              / static_cast<double>(measured.floor_instructions.front()),
                          most_instructions_to_floor, 3, ""));
    } else {
        std::printf("user-space instructions: not measured, valgrind is not installed\n");
    }
    std::printf("peak resident memory of the floor: %ld KiB\n", measured.floor_kib);
    met.push_back(report_target("peak resident memory of hb_query",
                                static_cast<double>(measured.query_kib),
                                static_cast<double>(most_resident_kib), 0, " KiB"));
    auto const missed = std::count(met.begin(), met.end(), false);
    std::printf("%s\n", missed == 0 ? "All targets met."
                                    : (std::to_string(missed) + " target(s) MISSED.").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    auto const parsed = parse_bench_options(argc, argv);
    if (!parsed.problem.empty()) {
        std::cerr << "hb_bench: " << parsed.problem << '\n' << bench_usage;
        return 2;
    }
    auto const measured = measure(parsed.chosen);
    // Timings vary from machine to machine: a missed target is reported,
    // and the benchmark still succeeds.
    report(measured, parsed.chosen.rounds);
    return 0;
}
