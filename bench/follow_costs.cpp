// SPDX-License-Identifier: MIT
#include "follow_costs.hpp"

#include "private_tmp.hpp"
#include "processes.hpp"
#include "statistics.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t stream_lines = std::size_t{16} << 20;
constexpr std::size_t backlog_bytes = std::size_t{16} << 20;

// Beats as a strap's logger writes them, one a line.
std::string beat_lines(std::size_t bytes)
{
    std::string lines;
    lines.reserve(bytes);
    for (std::size_t i = 0; lines.size() < bytes; ++i)
        lines += i % 2 == 0 ? "800\n" : "812\n";
    return lines;
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs the program on the lines, given on its standard input through a
// pipe, to its end; the seconds it took.
double seconds_fed(std::string const& program, std::vector<std::string> const& words,
                   std::string_view lines)
{
    std::array<int, 2> input{};
    if (pipe2(input.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    auto const start = clock_type::now();
    static int const null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // hb_sim tells the end of its input, which is no news here.
    pid_t const pid = spawn(program, words, -1, input[0], null);
    close(input[0]);
    for (std::size_t sent = 0; sent < lines.size();) {
        ssize_t const wrote = write(input[1], lines.data() + sent, lines.size() - sent);
        if (wrote <= 0)
            fail("feeding " + words.front());
        sent += static_cast<std::size_t>(wrote);
    }
    close(input[1]);
    if (waitpid(pid, nullptr, 0) != pid)
        fail("waitpid");
    double const took = seconds_since(start);
    reap_leftovers({});
    return took;
}

// The offset of the descriptor on which the process has the file open.
std::optional<long long> read_offset(pid_t pid, std::string const& path)
{
    std::string const fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(fds, error)) {
        if (std::filesystem::read_symlink(entry.path(), error) != path)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/"
                           + entry.path().filename().string());
        std::string field;
        long long position = 0;
        if (info >> field >> position && field == "pos:")
            return position;
    }
    return std::nullopt;
}

// Seconds that hb_sim takes to read a burst appended to the file it
// follows: appended while hb_sim is stopped, so that the burst is all there
// when it goes on, as it is for cat, and the appending is not counted.
double simulator_backlog_seconds(std::string const& simulator, std::string const& lines)
{
    constexpr char path[] = "/tmp/backlog.txt";
    write_file(path, "");
    pid_t const sim = start_service(simulator, {"hb_sim", "--follow", path});
    int status = 0;
    if (kill(sim, SIGSTOP) != 0 || waitpid(sim, &status, WUNTRACED) != sim || !WIFSTOPPED(status))
        fail("stopping hb_sim");
    int const file = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (file < 0)
        fail(path);
    if (write(file, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        fail("appending to the followed file");
    close(file);
    auto const start = clock_type::now();
    if (kill(sim, SIGCONT) != 0)
        fail("continuing hb_sim");
    auto const size = static_cast<long long>(lines.size());
    auto const until = start + patience;
    while (read_offset(sim, path).value_or(0) < size) {
        if (clock_type::now() >= until)
            give_up("hb_sim did not read the burst within " + std::to_string(patience.count())
                    + " s");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double const took = seconds_since(start);
    stop_service(sim);
    return took;
}

double cat_seconds(std::string const& cat, std::string const& lines)
{
    constexpr char path[] = "/tmp/backlog.txt";
    write_file(path, lines);
    auto const start = clock_type::now();
    pid_t const pid = spawn(cat, {"cat", path});
    if (waitpid(pid, nullptr, 0) != pid)
        fail("waitpid");
    return seconds_since(start);
}

// A service that follows /tmp/rr in a /tmp of its own, asked directly
// through its pipes.
struct follower {
    private_service service;
    int stream = -1;
};

follower start_follower(std::string const& program, std::vector<std::string> const& words)
{
    enter_fresh_private_tmp();
    if (mkfifo("/tmp/rr", 0600) != 0)
        fail("mkfifo /tmp/rr");
    follower started{start_private_service(program, words), open("/tmp/rr", O_WRONLY | O_CLOEXEC)};
    if (started.stream < 0)
        fail("opening /tmp/rr of " + words.front());
    return started;
}

// Writes the line, then asks until a reply shows it; the microseconds.
double line_latency_us(follower const& served, std::string_view line, std::string_view shown)
{
    auto const start = clock_type::now();
    if (write(served.stream, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail("writing a line to a follower");
    ask_until_shown(served.service.requests, served.service.replies, shown);
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

} // namespace

paired_speeds follow_lines_per_second(std::string const& simulator, std::string const& parser,
                                      int rounds)
{
    std::string const lines = beat_lines(stream_lines * 4);
    auto const count = static_cast<double>(stream_lines);
    std::vector<double> sim, least, ratios;
    for (int round = 0; round < rounds; ++round) {
        double const sim_s = seconds_fed(simulator, {"hb_sim", "--follow", "-"}, lines);
        double const least_s = seconds_fed(parser, {"hb_floor_parser"}, lines);
        sim.push_back(count / sim_s);
        least.push_back(count / least_s);
        ratios.push_back(least_s / sim_s);
    }
    return {median(sim), median(least), median(ratios)};
}

paired_speeds backlog_mib_per_second(std::string const& simulator, std::string const& cat,
                                     int rounds)
{
    std::string const lines = beat_lines(backlog_bytes);
    double const mib = static_cast<double>(lines.size()) / (1 << 20);
    std::vector<double> sim, least, ratios;
    for (int round = 0; round < rounds; ++round) {
        double const sim_s = simulator_backlog_seconds(simulator, lines);
        double const cat_s = cat_seconds(cat, lines);
        sim.push_back(mib / sim_s);
        least.push_back(mib / cat_s);
        ratios.push_back(cat_s / sim_s);
    }
    std::filesystem::remove("/tmp/backlog.txt");
    return {median(sim), median(least), median(ratios)};
}

paired_latencies line_to_reply_us(std::string const& simulator, std::string const& follower_program,
                                  int lines)
{
    // On one processor, the benchmark and the service it asks, which takes
    // the processor as the benchmark waits: the path's own cost, without
    // the processors' wake-up from idle, which differs from one run to the
    // next by more than the services do.
    on_one_processor const pinned;
    follower const sim = start_follower(simulator, {"hb_sim", "--follow", "/tmp/rr"});
    follower const least = start_follower(follower_program, {"hb_floor_follower"});
    std::vector<double> sim_us, least_us;
    for (int i = 0; i < lines; ++i) {
        bool const slow = i % 2 == 0;
        std::string_view const line = slow ? "800\n" : "600\n";
        std::string_view const shown = slow ? "75 bpm" : "100 bpm";
        sim_us.push_back(line_latency_us(sim, line, shown));
        least_us.push_back(line_latency_us(least, line, shown));
    }
    for (follower const* served : {&sim, &least}) {
        close(served->stream);
        stop_private_service(served->service);
    }
    return {percentile(sim_us, 0.5), percentile(sim_us, 0.99), percentile(least_us, 0.5),
            percentile(least_us, 0.99)};
}
