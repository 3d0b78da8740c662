// SPDX-License-Identifier: MIT
#include "child_process.hpp"
#include "fake_service.hpp"
#include "named_case.hpp"
#include "private_tmp_test.hpp"
#include "simulator_fixture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// hb_sim run as users run it, for its command line, detaching and streams.
using program = simulator;

TEST_F(program, DetachedReturnsOnlyOnceItServes)
{
    child_process starter(simulator_options({"--detach", "--seed", "1"}));
    ASSERT_TRUE(starter.exits_with(0));
    std::string const printed = starter.output();
    ASSERT_TRUE(std::regex_match(printed, std::regex(R"(\d+\n)"))) << printed;
    pid_t const service = std::stoi(printed);
    EXPECT_TRUE(comes_to_wait(service, "detached simulator"));
    // Its readiness is no guess: the first query gets a reading.
    child_process client;
    ASSERT_TRUE(client.exits_with(0));
    EXPECT_TRUE(std::regex_match(client.output(), printed_reply)) << client.output();
    ASSERT_TRUE(sender_exits_with(0, service));
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
    EXPECT_TRUE(no_channels_left());
}

// The log of a detached service is appended to, never truncated: an earlier
// run's lines stay.
TEST_F(program, DetachedAppendsToItsLog)
{
    make_file("/tmp/hb_sim.log", "hb_sim: an earlier run\n");
    child_process starter(
        simulator_options({"--detach", "--seed", "1", "--log", "/tmp/hb_sim.log"}));
    ASSERT_TRUE(starter.exits_with(0));
    pid_t const service = std::stoi(starter.output());
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
    std::string const logged = file_content("/tmp/hb_sim.log").value_or("");
    EXPECT_TRUE(logged.starts_with("hb_sim: an earlier run\nhb_sim: serving ")) << logged;
}

// Runs the simulator with a /dev of its own, holding the basic devices and,
// if given, a system log socket that is a link to `system_log`.
std::vector<std::string> with_own_dev(char const* system_log)
{
    std::string own_dev = "mount -t tmpfs hb_test_dev /dev && mknod -m 666 /dev/null c 1 3"
                          " && mknod -m 444 /dev/urandom c 1 9";
    if (system_log != nullptr)
        own_dev += " && ln -s "s + system_log + " /dev/log";
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            own_dev + " && exec \"$0\" \"$@\""};
}

// Without --log, a detached service tells the system log, as hb_sim of the
// daemon facility, whatever name it was started by. It is given a /dev of its
// own whose log socket is the test's.
TEST_F(program, DetachedTellsTheSystemLogAsHbSim)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the simulator a /dev of its own";
    if (!on_path("unshare") || !on_path("mount"))
        GTEST_SKIP() << "unshare(1) and mount(8) are needed for a /dev of its own";
    int const system_log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(system_log, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/log");
    ASSERT_EQ(bind(system_log, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0)
        << std::strerror(errno);
    process_options options = simulator_options({"--detach"});
    options.wrapper = with_own_dev("/tmp/log");
    child_process starter(options);
    ASSERT_TRUE(starter.exits_with(0));
    EXPECT_EQ(starter.errors(), "");
    pid_t const service = std::stoi(starter.output());
    pollfd told{system_log, POLLIN, 0};
    std::string message(1024, '\0');
    ssize_t const got = poll(&told, 1, static_cast<int>(patience.count())) == 1
                            ? recv(system_log, message.data(), message.size(), 0)
                            : -1;
    close(system_log);
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
    ASSERT_GT(got, 0) << "the detached simulator told the system log nothing";
    message.resize(static_cast<std::size_t>(got));
    // Priority 29 is the daemon facility's notice.
    EXPECT_TRUE(std::regex_search(
        message, std::regex("^<29>.* hb_sim\\[" + std::to_string(service) + "\\]: serving ")))
        << message;
}

// Where no system log takes messages, as in many containers, a detached
// service's notices would be lost unseen: its caller is told so, once.
TEST_F(program, DetachedSaysSoWhereNoSystemLogIsReachable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give the simulator a /dev of its own";
    if (!on_path("unshare") || !on_path("mount"))
        GTEST_SKIP() << "unshare(1) and mount(8) are needed for a /dev of its own";
    for (bool const logged : {false, true}) {
        SCOPED_TRACE(logged ? "with --log" : "without --log");
        std::vector<std::string> arguments{"--detach"};
        if (logged)
            arguments.insert(arguments.end(), {"--log", "/tmp/hb_sim.log"});
        process_options options = simulator_options(arguments);
        options.wrapper = with_own_dev(nullptr);
        child_process starter(options);
        ASSERT_TRUE(starter.exits_with(0));
        pid_t const service = std::stoi(starter.output());
        kill(service, SIGTERM);
        ASSERT_TRUE(child_exits_with(0, "detached simulator"));
        EXPECT_EQ(starter.errors(),
                  logged ? ""
                         : "hb_sim: no system log takes the notices of a detached hb_sim "
                           "here (/dev/log: No such file or directory): they are lost; "
                           "--log FILE keeps them\n");
    }
}

// No descriptor of the service may land where the caller left a standard
// one closed: that one is redirected when the service detaches.
TEST_F(program, DetachedServesWithAStandardDescriptorClosed)
{
    for (int const closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        process_options options = simulator_options({"--detach"});
        options.closed = {closed};
        child_process starter(options);
        ASSERT_TRUE(starter.exits_with(0));
        auto const detached = children();
        ASSERT_EQ(detached.size(), 1U) << "no detached simulator";
        // Longer than a service that lost its signal descriptor would last.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ASSERT_TRUE(comes_to_wait(detached.front(), "detached simulator"));
        child_process client;
        ASSERT_TRUE(client.exits_with(0));
        EXPECT_TRUE(std::regex_match(client.output(), printed_reply)) << client.output();
        ASSERT_TRUE(sender_exits_with(0, detached.front()));
        kill(detached.front(), SIGTERM);
        ASSERT_TRUE(child_exits_with(0, "detached simulator"));
        EXPECT_TRUE(no_channels_left());
    }
}

// A detached service has a session of its own: the caller's terminal and
// process group are not its.
TEST_F(program, DetachedRunsInASessionOfItsOwn)
{
    child_process starter(simulator_options({"--detach"}));
    ASSERT_TRUE(starter.exits_with(0));
    pid_t const service = std::stoi(starter.output());
    EXPECT_EQ(getsid(service), service);
    EXPECT_NE(getsid(service), getsid(0));
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
}

TEST_F(program, DetachedReportsAFailureToServeBeforeReturning)
{
    make_file(request_channel, "a real service's data");
    child_process starter(simulator_options({"--detach"}));
    ASSERT_TRUE(starter.exits_with(1));
    EXPECT_EQ(starter.output(), "");
    EXPECT_NE(starter.errors().find("is a regular file"), std::string::npos) << starter.errors();
    EXPECT_TRUE(children().empty()) << "something was left running";
    EXPECT_FALSE(path_exists(reply_channel));
}

// A service whose loop cannot go on says why and fails, rather than end as
// if it had been stopped.
TEST_F(program, ExitsWithStatusOneWhenItsLoopFails)
{
    process_options options = simulator_options();
    options.refuse_waits = true;
    child_process sim(options);
    ASSERT_TRUE(sim.exits_with(1));
    EXPECT_EQ(sim.errors(), "hb_sim: epoll_wait: Invalid argument\n");
    EXPECT_TRUE(no_channels_left());
}

// A pipe whose buffer is full and that nobody reads, as a standard output or
// error that a caller stopped reading. Its writing end blocks, its reading
// end does not.
struct full_pipe {
    std::array<int, 2> ends{};

    full_pipe()
    {
        if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0
            || fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0)
            return;
        std::string const filler(4096, 'x');
        while (write(ends[1], filler.data(), filler.size()) > 0) {
        }
        std::ignore = fcntl(ends[1], F_SETFL, 0);
    }
    full_pipe(full_pipe const&) = delete;
    full_pipe& operator=(full_pipe const&) = delete;
    ~full_pipe()
    {
        close(ends[0]);
        close(ends[1]);
    }
};

// Neither a full standard output, where the serving line goes, nor a full
// standard error, where a reused pipe's notice goes at start, holds up the
// service or its stop.
TEST_F(program, ServesAndStopsWithItsStandardStreamsFull)
{
    for (bool const output : {true, false}) {
        SCOPED_TRACE(output ? "standard output full" : "standard error full");
        full_pipe const stream;
        make_fifo(request_channel);
        ASSERT_EQ(chmod(request_channel, 0660), 0);
        process_options options = simulator_options();
        (output ? options.output_fd : options.errors_fd) = stream.ends[1];
        child_process sim(options);
        ASSERT_TRUE(eventually(sim, [] { return path_exists(reply_channel); }));
        EXPECT_TRUE(reads_well(sim));
        ASSERT_TRUE(stops(sim));
        EXPECT_TRUE(no_channels_left());
    }
}

// A caller that reads the detached service's output and error to their end,
// as $(hb_sim --detach 2>&1) does, is let go once the service serves.
TEST_F(program, DetachedLetsGoOfItsCallersStreams)
{
    std::array<int, 2> caught{};
    ASSERT_EQ(pipe2(caught.data(), O_CLOEXEC), 0);
    process_options options = simulator_options({"--detach", "--log", "/tmp/hb_sim.log"});
    options.output_fd = caught[1];
    options.errors_fd = caught[1];
    child_process starter(options);
    close(caught[1]);
    std::string printed;
    pollfd readable{caught[0], POLLIN, 0};
    char chunk[256];
    ssize_t got = 1;
    while (got > 0 && poll(&readable, 1, 2000) == 1)
        if ((got = read(caught[0], chunk, sizeof chunk)) > 0)
            printed.append(chunk, static_cast<std::size_t>(got));
    close(caught[0]);
    ASSERT_TRUE(starter.exits_with(0));
    EXPECT_EQ(got, 0) << "the caller's streams were still held 2 s on; it read \"" << printed
                      << "\"";
    ASSERT_TRUE(std::regex_match(printed, std::regex(R"(\d+\n)"))) << printed;
    pid_t const service = std::stoi(printed);
    // Its first notice names the seed, so that its run can be repeated.
    ASSERT_TRUE(poll_until([] {
        return std::regex_search(file_content("/tmp/hb_sim.log").value_or(""),
                                 std::regex(R"(^hb_sim: serving .* \(seed \d+\)\n)"));
    })) << "the log holds: "
        << file_content("/tmp/hb_sim.log").value_or("(nothing)");
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
}

// A standard error that nobody reads any more raises SIGPIPE at the next
// notice, which must not end the service.
TEST_F(program, OutlivesAStandardErrorThatNobodyReads)
{
    std::array<int, 2> log{};
    ASSERT_EQ(pipe2(log.data(), O_CLOEXEC), 0);
    process_options options = simulator_options();
    options.errors_fd = log[1];
    child_process sim(options);
    close(log[1]);
    close(log[0]);
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes("garbage"));
    EXPECT_TRUE(reads_well(sim));
    ASSERT_TRUE(stops(sim));
}

// At most one notice a second; the next counts those left out.
TEST_F(program, ToldAtMostOneNoticeASecond)
{
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_bytes("garbage"));
        ASSERT_TRUE(reads_well(sim));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(send_bytes("garbage"));
    ASSERT_TRUE(reads_well(sim));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "hb_sim: dropped 7 bytes that are not a request\n"
                            "hb_sim: dropped 7 bytes that are not a request"
                            " (2 earlier notices left out)\n");
}

// Those left out since the last notice are counted as the service stops.
TEST_F(program, CountsTheNoticesLeftOutAtItsStop)
{
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_bytes("garbage"));
        ASSERT_TRUE(reads_well(sim));
    }
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "hb_sim: dropped 7 bytes that are not a request\n"
                            "hb_sim: 2 notices left out at the rate of one a second\n");
}

TEST_F(program, NeverWaitsForItsOwnStandardError)
{
    // Standard error is a full pipe that nobody reads.
    full_pipe const log;
    process_options options = simulator_options();
    options.errors_fd = log.ends[1];
    child_process sim(options);
    ASSERT_TRUE(serves(sim));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(send_bytes("garbage"));
    EXPECT_TRUE(reads_well(sim));
    ASSERT_TRUE(stops(sim));
}

// A notice that found no room is counted in the next one, as are those
// left out for the rate.
TEST_F(program, CountsANoticeThatFoundNoRoomInTheNext)
{
    full_pipe const log;
    process_options options = simulator_options();
    options.errors_fd = log.ends[1];
    child_process sim(options);
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes("garbage"));
    ASSERT_TRUE(reads_well(sim));
    // Emptied, without waiting: the reading end does not block.
    std::string filler(4096, 'x');
    while (read(log.ends[0], filler.data(), filler.size()) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(send_bytes("garbage"));
    ASSERT_TRUE(reads_well(sim));
    std::string told(256, '\0');
    ssize_t const got = read(log.ends[0], told.data(), told.size());
    told.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(told, "hb_sim: dropped 7 bytes that are not a request"
                    " (1 earlier notice left out)\n");
}

// Every option is in --help, each on a line of its own.
TEST_F(program, ListsEveryOptionInItsHelp)
{
    child_process sim(simulator_options({"--help"}));
    ASSERT_TRUE(sim.exits_with(0));
    for (char const* option :
         {"  --bpm MEAN", "  --seed N", "  --replay FILE", "  --follow FILE",
          "  --sensor [ADDRESS]", "  --list-sensors [SECONDS]", "  --record FILE", "  --column N",
          "  --step SECONDS", "  --count N", "  --max-age SECONDS", "  --access WHO", "  --detach",
          "  --log FILE", "  -h, --help", "  -V, --version"})
        EXPECT_NE(sim.output().find(std::string("\n") + option + " "), std::string::npos)
            << option << " is not in: " << sim.output();
}

TEST_F(program, SaysWhatIsWrongWithItsCommandLine)
{
    struct {
        std::vector<std::string> arguments;
        std::string message;
    } const wrong[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-xy"}, "unrecognized option '-x'"},
        {{"--seed", "1", "-zb"}, "unrecognized option '-z'"},
        {{"--bpm"}, "option '--bpm' requires an argument"},
        {{"--bpm", "abc"}, "--bpm: 'abc' is not a number from 30 to 220"},
        {{"--bpm", "221"}, "--bpm: '221' is not a number from 30 to 220"},
        {{"--bpm", "29.9"}, "--bpm: '29.9' is not a number from 30 to 220"},
        {{"--seed", "-1"}, "--seed: '-1' is not a whole number from 0 to 2^64-1"},
        {{"--count", "0"}, "--count: '0' is not a whole number from 1"},
        {{"--count", "2x"}, "--count: '2x' is not a whole number from 1"},
        {{"--step", "0"}, "--step: '0' is not a number of seconds above 0 up to 86400"},
        {{"--step", "nan"}, "--step: 'nan' is not a number of seconds above 0 up to 86400"},
        {{"--max-age", "-2"}, "--max-age: '-2' is not a number of seconds above 0 up to 86400"},
        {{"--access", "root"}, "--access: 'root' is not one of user, group and all"},
        {{"--replay", "/tmp/r", "--bpm", "60"}, "--replay cannot be used with --bpm or --seed"},
        {{"--replay", "/tmp/r", "--follow", "-"},
         "--replay and --follow are two beat sources: choose one"},
        {{"--follow", "-", "--step", "1"}, "--follow cannot be used with --bpm, --seed or --step"},
        {{"--follow", "-", "--detach"},
         "--follow - cannot be used with --detach, which lets go of standard input"},
        {{"--column", "2"}, "--column needs --replay or --follow"},
        {{"--record", "/tmp/r"}, "--record needs --follow or --sensor"},
        {{"--seed", "1", "--replay", "/tmp/r"}, "--replay cannot be used with --bpm or --seed"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--help", "--bpm", "60"}, "--help takes no other argument"},
        {{"--version", "x"}, "unexpected argument 'x'"},
    };
    for (auto const& sample : wrong) {
        SCOPED_TRACE("hb_sim " + ::testing::PrintToString(sample.arguments));
        child_process sim(simulator_options(sample.arguments));
        ASSERT_TRUE(sim.exits_with(2));
        EXPECT_EQ(sim.errors(), "hb_sim: " + sample.message + "\nTry 'hb_sim --help'.\n");
        EXPECT_EQ(sim.output(), "");
        EXPECT_FALSE(path_exists(request_channel));
    }
    struct {
        char const* option;
        char const* starts;
    } const asked[] = {{"--help", "Usage: hb_sim [OPTION]..."},
                       {"-h", "Usage: hb_sim [OPTION]..."},
                       {"--version", "hb_sim (hb_query) "},
                       {"-V", "hb_sim (hb_query) "}};
    for (auto const& sample : asked) {
        SCOPED_TRACE(sample.option);
        child_process sim(simulator_options({sample.option}));
        ASSERT_TRUE(sim.exits_with(0));
        EXPECT_TRUE(sim.output().starts_with(sample.starts)) << sim.output();
        if (sample.starts[0] == 'h') {
            // The features built in follow the version.
            std::string const features = std::string(HB_WITH_SENSOR ? "+sensor" : "-sensor")
                                         + (HB_WITH_SYSTEMD ? " +systemd" : " -systemd")
                                         + (HB_WITH_HTTP ? " +http" : " -http");
            EXPECT_TRUE(sim.output().ends_with(" (" + features + ")\n")) << sim.output();
        }
        EXPECT_EQ(sim.errors(), "");
        EXPECT_FALSE(path_exists(request_channel));
    }
}

} // namespace
