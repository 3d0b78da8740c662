// SPDX-License-Identifier: MIT
// Measures what one query costs against yardsticks, alternating the commands
// round by round so that the machine's drift hits each of them alike. Every
// command runs in a private /tmp: one mount namespace holds regular-file
// channels, another the simulator's named pipes.

#include "bench_options.hpp"
#include "follow_costs.hpp"
#include "private_tmp.hpp"
#include "probes.hpp"
#include "processes.hpp"
#include "sensor_costs.hpp"
#include "service_costs.hpp"
#include "statistics.hpp"
#include "subreaper.hpp"
#include "web_costs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char shell_query[] = "printf 'Test\\n\\0' > /tmp/hb_in & head -c 80 /tmp/hb_out";

// The targets, as the README states them. The fork that the two-process
// design needs is the limit of the wall time, so the client is measured
// against a program that only forks.
constexpr double most_time_to_forking_floor = 1.10;
constexpr double most_instructions_to_floor = 1.10;
constexpr long most_resident_kib = 1024;
// Following an endless stream takes no more memory than a short one.
constexpr long few_beats = 10;
constexpr long many_beats = 100'000;
constexpr double most_follow_growth = 1.05;
// A request costs the service at most half as many calls again as the least
// service makes (two: a read and a write), and idle it never wakes.
constexpr int call_requests = 500;
constexpr int cpu_rounds = 20;
constexpr int cpu_requests = 50;
constexpr double most_calls_to_floor_service = 1.5;
constexpr double most_idle_wakeups = 0;
constexpr double most_cpu_to_floor_service = 1.10;
// A reply of every field, as JSON, costs the service hardly more than the
// plain one.
constexpr double most_json_cpu_to_plain = 1.05;
// A followed stream is parsed at least half as fast as the least parser
// does, and a burst appended to a file read at least half as fast as cat(1)
// reads it; a line reaches the reply as fast as the least follower serves it.
constexpr int follow_rounds = 5;
constexpr int latency_lines = 20000;
constexpr double least_lines_to_floor_parser = 0.5;
constexpr double least_backlog_to_cat = 0.5;
constexpr double most_latency_to_floor_follower = 1.10;
// A strap's notification reaches the reply nearly as fast as the least
// subscriber serves it.
constexpr int latency_notifications = 3000;
constexpr double most_latency_to_floor_subscriber = 1.05;
// A strap that is away is looked for every 5 s, and a look wakes hb_sim
// three times: for its timer, for BlueZ's list of objects and for BlueZ's
// answer to Connect.
constexpr double most_away_strap_wakeups = 12 * 3;

// A beat sent to 64 streams costs hb_sim at most half again what the least
// broadcaster of the same bytes spends; /reading is answered at least half
// as often as the least responder answers; with --http and no client it
// never wakes, and with one stream and no beat only for the comment that
// keeps the stream (every 15 s); 10 000 connections that come and go leave
// its memory flat.
constexpr double most_beat_cpu_to_floor = 1.5;
constexpr double least_readings_to_floor = 0.5;
constexpr double most_one_stream_wakeups = 5;
constexpr double most_connections_growth = 1.05;

// The rows of the table, in the order they are shown.
enum class row_id { query, floor, shell, dynamic_query, query_via_sim, forking_floor };

// One command to time, in the mount namespace that holds its channels.
struct command {
    row_id id;
    std::string label;
    int mount_namespace;
    std::string executable;
    std::vector<std::string> words;
    std::vector<double> micros;
};

struct results {
    std::vector<command> rows;
    std::vector<long> query_instructions;
    std::vector<long> floor_instructions;
    long query_kib = 0;
    long floor_kib = 0;
    long follow_few_kib = 0;
    long follow_many_kib = 0;
    std::optional<double> simulator_calls;
    std::optional<double> floor_service_calls;
    paired_cpu cpu;
    // Idle wake-ups a minute, by source.
    std::vector<std::pair<std::string, double>> idle_wakeups;
    paired_speeds follow_lines;
    paired_speeds backlog;
    paired_latencies line_to_reply;
    std::optional<paired_latencies> notification_to_reply;
    std::optional<double> away_strap_wakeups;
    std::optional<web_costs> web;
};

std::vector<double> const& times_of(std::vector<command> const& rows, row_id id)
{
    auto const found =
        std::find_if(rows.begin(), rows.end(), [&](command const& row) { return row.id == id; });
    if (found == rows.end())
        give_up("no such row");
    return found->micros;
}

// The commands take turns, round by round, so that the machine's drift hits
// each of them alike.
void time_in_turns(std::vector<command>& rows, int rounds, pid_t simulator)
{
    for (auto& row : rows)
        row.micros.reserve(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& row = rows[(i + static_cast<std::size_t>(round)) % rows.size()];
            row.micros.push_back(
                run_once(row.label, row.mount_namespace, row.executable, row.words));
            reap_leftovers({simulator});
        }
    }
}

// The programs, opened before /tmp is mounted over, since the build may
// live under it.
struct programs {
    std::string floor, forking_floor, query, dynamic_query, simulator, shell, floor_service,
        floor_poller, floor_parser, floor_follower, cat, floor_broadcaster, floor_responder;
    bus_programs bus;
};

std::vector<command> commands(programs const& opened, int files, int pipes)
{
    auto const row = [](row_id id, char const* label, int space, std::string const& program,
                        std::vector<std::string> words) {
        return command{id, label, space, program, std::move(words), {}};
    };
    return {
        row(row_id::query, "hb_query, static (regular files)", files, opened.query, {"hb_query"}),
        row(row_id::floor, "floor: static program doing nothing", files, opened.floor,
            {"hb_floor"}),
        row(row_id::shell, "shell: printf & head (regular files)", files, opened.shell,
            {"sh", "-c", shell_query}),
        row(row_id::dynamic_query, "hb_query, dynamic (regular files)", files, opened.dynamic_query,
            {"hb_query"}),
        row(row_id::query_via_sim, "hb_query via hb_sim (named pipes)", pipes, opened.query,
            {"hb_query"}),
        row(row_id::forking_floor, "floor that forks: static program that only forks", files,
            opened.forking_floor, {"hb_floor_fork"}),
    };
}

// Each service in a /tmp of its own.
void measure_service_costs(programs const& opened, results& measured)
{
    enter_fresh_private_tmp();
    measured.simulator_calls =
        calls_per_request(opened.simulator, {"hb_sim", "--seed", "1"}, opened.query, call_requests);
    enter_fresh_private_tmp();
    measured.floor_service_calls =
        calls_per_request(opened.floor_service, {"hb_floor_service"}, opened.query, call_requests);
    // hb_sim, then the least services that wait as it does, without and with
    // a timeout at each wait, hb_sim replying in JSON, then the least
    // service.
    measured.cpu =
        cpu_us_per_request({{opened.simulator, {"hb_sim", "--seed", "1"}},
                            {opened.floor_poller, {"hb_floor_poller"}},
                            {opened.floor_poller, {"hb_floor_poller", "100"}},
                            {opened.simulator, {"hb_sim", "--seed", "1", "--reply", "json"}},
                            {opened.floor_service, {"hb_floor_service"}}},
                           opened.query, cpu_rounds, cpu_requests);
    enter_fresh_private_tmp();
    measured.idle_wakeups.emplace_back(
        "the model", idle_wakeups_per_minute(opened.simulator, {"hb_sim", "--seed", "1"}));
    enter_fresh_private_tmp();
    write_file("/tmp/recording.txt", "800\n812\n790\n");
    measured.idle_wakeups.emplace_back(
        "a recording",
        idle_wakeups_per_minute(opened.simulator, {"hb_sim", "--replay", "/tmp/recording.txt"}));
    enter_fresh_private_tmp();
    if (mkfifo("/tmp/rr", 0600) != 0)
        fail("mkfifo /tmp/rr");
    measured.idle_wakeups.emplace_back(
        "a quiet --follow FIFO",
        idle_wakeups_per_minute(opened.simulator, {"hb_sim", "--follow", "/tmp/rr"}));
    enter_fresh_private_tmp();
    write_file("/tmp/rr.txt", "800\n");
    measured.idle_wakeups.emplace_back(
        "a quiet --follow file",
        idle_wakeups_per_minute(opened.simulator, {"hb_sim", "--follow", "/tmp/rr.txt"}));
}

void measure_follow_costs(programs const& opened, results& measured)
{
    enter_fresh_private_tmp();
    measured.follow_lines =
        follow_lines_per_second(opened.simulator, opened.floor_parser, follow_rounds);
    enter_fresh_private_tmp();
    measured.backlog = backlog_mib_per_second(opened.simulator, opened.cat, follow_rounds);
    measured.line_to_reply =
        line_to_reply_us(opened.simulator, opened.floor_follower, latency_lines);
    measured.notification_to_reply = notification_to_reply_us(opened.bus, latency_notifications);
    measured.away_strap_wakeups = away_strap_wakeups_per_minute(opened.bus);
}

results measure(bench_options const& chosen)
{
    programs opened{open_executable(chosen.floor),
                    open_executable(chosen.forking_floor),
                    open_executable(chosen.query),
                    open_executable(chosen.dynamic_query),
                    open_executable(chosen.simulator),
                    open_executable("/bin/sh"),
                    open_executable(chosen.floor_service),
                    open_executable(chosen.floor_poller),
                    open_executable(chosen.floor_parser),
                    open_executable(chosen.floor_follower),
                    open_executable("/bin/cat"),
                    "",
                    "",
                    {}};
    if (!chosen.floor_broadcaster.empty()) {
        opened.floor_broadcaster = open_executable(chosen.floor_broadcaster);
        opened.floor_responder = open_executable(chosen.floor_responder);
    }
    if (!chosen.fake_bluez.empty() && access("/usr/bin/dbus-daemon", X_OK) == 0)
        opened.bus = {open_executable("/usr/bin/dbus-daemon"), open_executable(chosen.fake_bluez),
                      opened.simulator, open_executable(chosen.floor_subscriber)};
    if (auto const made = make_private_tmp(); !made)
        give_up("no private /tmp (" + made.why() + ")");
    if (!become_subreaper())
        fail("prctl(PR_SET_CHILD_SUBREAPER)");
    write_file("/tmp/hb_in", "");
    write_file("/tmp/hb_out", "72 bpm");
    int const files = current_mount_namespace();
    if (auto const made = make_private_tmp(); !made)
        give_up("no second private /tmp (" + made.why() + ")");
    pid_t const simulator = start_service(opened.simulator, {"hb_sim", "--seed", "1"});
    int const pipes = current_mount_namespace();

    results measured;
    measured.rows = commands(opened, files, pipes);
    time_in_turns(measured.rows, chosen.rounds, simulator);
    kill(simulator, SIGTERM);
    waitpid(simulator, nullptr, 0);
    if (auto const made = make_private_tmp(); !made)
        give_up("no third private /tmp (" + made.why() + ")");
    measured.follow_few_kib = followed_stream_peak_kib(opened.simulator, few_beats);
    measured.follow_many_kib = followed_stream_peak_kib(opened.simulator, many_beats);
    measure_service_costs(opened, measured);
    measure_follow_costs(opened, measured);
    if (!opened.floor_broadcaster.empty()) {
        // Last, since the network stays the benchmark's own from then on.
        if (auto const made = make_private_tmp(); !made)
            give_up("no private /tmp for the web page (" + made.why() + ")");
        measured.web =
            measure_web_costs(opened.simulator, opened.floor_broadcaster, opened.floor_responder);
    }

    if (setns(files, CLONE_NEWNS) != 0)
        fail("setns");
    measured.query_instructions = instructions(opened.query, "query");
    measured.floor_instructions = instructions(opened.floor, "floor");
    measured.query_kib = peak_resident_kib(opened.query);
    measured.floor_kib = peak_resident_kib(opened.floor);
    return measured;
}

// A figure as printed to its decimals, read back.
double shown(double figure, int decimals)
{
    std::array<char, 64> text{};
    std::ignore = std::snprintf(text.data(), text.size(), "%.*f", decimals, figure);
    return std::strtod(text.data(), nullptr);
}

// Prints one target's line; true if it was met. A figure is judged as it is
// shown, to its decimals, so that a line never reads "1.50 (at most 1.50:
// MISSED)".
bool report_target(char const* what, double measured, double limit, int decimals, char const* unit)
{
    bool const met = shown(measured, decimals) <= shown(limit, decimals);
    std::printf("%s: %.*f%s (target at most %.*f%s: %s)\n", what, decimals, measured, unit,
                decimals, limit, unit, met ? "met" : "MISSED");
    return met;
}

// The same for a figure that must reach its target.
bool report_least(char const* what, double measured, double least)
{
    bool const met = shown(measured, 2) >= shown(least, 2);
    std::printf("%s: %.2f (target at least %.2f: %s)\n", what, measured, least,
                met ? "met" : "MISSED");
    return met;
}

void report_service_costs(results const& measured, std::vector<bool>& met)
{
    if (measured.simulator_calls && measured.floor_service_calls) {
        std::printf("system calls a request, %d queries one after another: hb_sim %.2f, the least "
                    "service %.2f\n",
                    call_requests, *measured.simulator_calls, *measured.floor_service_calls);
        met.push_back(report_target("hb_sim / least service, system calls a request",
                                    *measured.simulator_calls / *measured.floor_service_calls,
                                    most_calls_to_floor_service, 2, ""));
    } else {
        std::printf("system calls a request: not measured, strace is not installed\n");
    }
    auto const& cpu = measured.cpu;
    std::printf("processor time a request, %d rounds of %d queries each, medians: hb_sim %.1f µs, "
                "the least service %.1f µs; the rounds' ratio from %.2f to %.2f (10th to 90th "
                "percentile)\n",
                cpu_rounds, cpu_requests, cpu.us[0], cpu.us[4], cpu.ratio_p10[0], cpu.ratio_p90[0]);
    std::printf("the least service that waits on a signal descriptor and the request pipe as "
                "hb_sim does, without and with a 100 ms timeout: %.1f and %.1f µs, %.2f and %.2f "
                "of the least service\n",
                cpu.us[1], cpu.us[2], cpu.ratio[1], cpu.ratio[2]);
    met.push_back(report_target("hb_sim / least service, processor time a request", cpu.ratio[0],
                                most_cpu_to_floor_service, 2, ""));
    std::printf("processor time a request of hb_sim --reply json: %.1f µs\n", cpu.us[3]);
    met.push_back(report_target("hb_sim --reply json / plain, processor time a request",
                                cpu.ratio_to_first[3], most_json_cpu_to_plain, 2, ""));
    for (auto const& [source, wakeups] : measured.idle_wakeups)
        met.push_back(report_target(("hb_sim idle, wake-ups a minute, " + source).c_str(), wakeups,
                                    most_idle_wakeups, 0, ""));
}

void report_follow_costs(results const& measured, std::vector<bool>& met)
{
    auto const& lines = measured.follow_lines;
    std::printf("hb_sim --follow -: %.1f M lines/s, the least parser %.1f M lines/s\n",
                lines.simulator / 1e6, lines.yardstick / 1e6);
    met.push_back(report_least("hb_sim --follow - / least parser, lines a second", lines.ratio,
                               least_lines_to_floor_parser));
    auto const& backlog = measured.backlog;
    std::printf("a burst appended to a followed file: hb_sim reads %.0f MiB/s, cat %.0f MiB/s\n",
                backlog.simulator, backlog.yardstick);
    met.push_back(report_least("hb_sim --follow FILE / cat, a burst's read speed", backlog.ratio,
                               least_backlog_to_cat));
    auto const& latency = measured.line_to_reply;
    std::printf("a line to the reply that shows it, %d lines: hb_sim p50 %.1f µs, p99 %.1f µs; the "
                "least follower p50 %.1f µs, p99 %.1f µs\n",
                latency_lines, latency.simulator_p50, latency.simulator_p99, latency.yardstick_p50,
                latency.yardstick_p99);
    met.push_back(report_target("hb_sim --follow / least follower, line to reply, p50",
                                latency.simulator_p50 / latency.yardstick_p50,
                                most_latency_to_floor_follower, 2, ""));
    met.push_back(report_target("hb_sim --follow / least follower, line to reply, p99",
                                latency.simulator_p99 / latency.yardstick_p99,
                                most_latency_to_floor_follower, 2, ""));
    if (!measured.notification_to_reply) {
        std::printf("a strap's notification to the reply, and the wake-ups while it is away: not "
                    "measured, without dbus-daemon, the stand-in for BlueZ or Bluetooth sensors\n");
        return;
    }
    auto const& notified = *measured.notification_to_reply;
    std::printf("a strap's notification to the reply that shows it, %d notifications: hb_sim p50 "
                "%.1f µs, p99 %.1f µs; the least subscriber p50 %.1f µs, p99 %.1f µs\n",
                latency_notifications, notified.simulator_p50, notified.simulator_p99,
                notified.yardstick_p50, notified.yardstick_p99);
    met.push_back(report_target("hb_sim --sensor / least subscriber, notification to reply, p50",
                                notified.simulator_p50 / notified.yardstick_p50,
                                most_latency_to_floor_subscriber, 2, ""));
    if (measured.away_strap_wakeups)
        met.push_back(report_target("hb_sim --sensor, a strap away, wake-ups a minute",
                                    *measured.away_strap_wakeups, most_away_strap_wakeups, 0, ""));
}

void report_web_costs(std::optional<web_costs> const& web, std::vector<bool>& met)
{
    if (!web) {
        std::printf("hb_sim --http: not measured, without its web page or a network of the "
                    "benchmark's own\n");
        return;
    }
    std::printf("a beat sent to %d streams, %d beats: hb_sim %.1f µs of processor time, the least "
                "broadcaster %.1f µs\n",
                web_streams, web_beats, web->simulator_beat_us, web->floor_beat_us);
    met.push_back(report_target("hb_sim --http / least broadcaster, processor time a beat",
                                web->simulator_beat_us / web->floor_beat_us, most_beat_cpu_to_floor,
                                2, ""));
    std::printf("/reading, %d requests one after another: hb_sim %.0f a second, the least "
                "responder %.0f\n",
                web_requests, web->simulator_readings, web->floor_readings);
    met.push_back(report_least("hb_sim --http / least responder, readings a second",
                               web->simulator_readings / web->floor_readings,
                               least_readings_to_floor));
    met.push_back(report_target("hb_sim --http, no client, wake-ups a minute", web->idle_wakeups,
                                most_idle_wakeups, 0, ""));
    met.push_back(report_target("hb_sim --http, one stream and no beat, wake-ups a minute",
                                web->one_stream_wakeups, most_one_stream_wakeups, 0, ""));
    std::printf("resident memory of hb_sim --http: %ld KiB after %d connections, %ld KiB after "
                "%d more\n",
                web->few_connections_kib, few_connections, web->many_connections_kib,
                many_connections);
    met.push_back(report_target("hb_sim --http, memory after many connections / after few",
                                static_cast<double>(web->many_connections_kib)
                                    / static_cast<double>(web->few_connections_kib),
                                most_connections_growth, 3, ""));
}

void report(results const& measured, int rounds)
{
    auto const& rows = measured.rows;
    auto const& nothing = times_of(rows, row_id::floor);
    std::printf("Machine: %s\n", machine().c_str());
    std::printf("Median wall time of %d runs each, alternated:\n\n", rounds);
    std::printf("| # | command | median µs | paired ratio to the floor |\n");
    std::printf("|---|---|---|---|\n");
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("| %zu | %s | %.0f | %.2f |\n", i + 1, rows[i].label.c_str(),
                    median(rows[i].micros), median_ratio(rows[i].micros, nothing));
    std::printf("\n");

    auto const& client = times_of(rows, row_id::query);
    auto const& forking = times_of(rows, row_id::forking_floor);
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
    std::printf("peak resident memory of hb_sim --follow -: %ld KiB after %ld beats, %ld KiB "
                "after %ld\n",
                measured.follow_few_kib, few_beats, measured.follow_many_kib, many_beats);
    met.push_back(report_target("hb_sim --follow -, peak memory after many beats / after few",
                                static_cast<double>(measured.follow_many_kib)
                                    / static_cast<double>(measured.follow_few_kib),
                                most_follow_growth, 3, ""));
    report_service_costs(measured, met);
    report_follow_costs(measured, met);
    report_web_costs(measured.web, met);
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
