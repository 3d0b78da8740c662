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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// hb_sim run as users run it, for its beat sources.
using heart = simulator;

TEST_F(heart, OnItsVirtualClockRepeatsItselfForTheSameSeed)
{
    std::vector<std::string> first, again, halves;
    ASSERT_TRUE(replies_of({"--seed", "42", "--step", "1"}, 8, first));
    ASSERT_TRUE(replies_of({"--seed", "42", "--step", "1"}, 8, again));
    EXPECT_EQ(again, first);
    // Eight readings a second apart vary, as a heart does.
    EXPECT_GT(std::set<std::string>(first.begin(), first.end()).size(), 1U);
    // Request k is answered at k steps: every other reply at half the step.
    ASSERT_TRUE(replies_of({"--seed", "42", "--step", "0.5"}, 8, halves));
    EXPECT_EQ(halves[1], first[0]);
    EXPECT_EQ(halves[3], first[1]);
    EXPECT_EQ(halves[7], first[3]);
}

TEST_F(heart, OnTheRealClockGivesBackToBackQueriesNearlyTheSameReading)
{
    std::vector<std::string> replies;
    ASSERT_TRUE(replies_of({"--seed", "1"}, 3, replies));
    for (auto const& reply : replies) {
        ASSERT_TRUE(std::regex_match(reply, printed_reply)) << reply;
        EXPECT_NEAR(std::stoi(reply), std::stoi(replies.front()), 10) << reply;
    }
}

TEST_F(heart, ReplaysARecordingOnItsClock)
{
    struct {
        char const* name;
        std::string recording;
        std::vector<std::string> expected;
    } const cases[] = {
        {"constant", "1000\n", {"60 bpm\n", "60 bpm\n", "60 bpm\n", "60 bpm\n"}},
        // Beats end at 0, 1, 1.5, 2, 2.5, 3 s, then again from 4 s.
        {"stepped",
         "# RR in ms\n1000\n1000\n\n500.0\n500\n500\n500\n",
         {"60 bpm\n", "120 bpm\n", "120 bpm\n", "60 bpm\n", "60 bpm\n", "120 bpm\n"}},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.name);
        make_file("/tmp/recording.txt", sample.recording);
        std::vector<std::string> replies;
        ASSERT_TRUE(replies_of({"--replay", "/tmp/recording.txt", "--step", "1"},
                               static_cast<int>(sample.expected.size()), replies));
        EXPECT_EQ(replies, sample.expected);
    }
}

// On the real clock the heart goes at its own pace in seconds, however many
// requests come: a burst sees one beat, a query seconds later another.
TEST_F(heart, KeepsTheHeartOnTheRealClockInSeconds)
{
    // Beats end at 0, 1 and 2 s (60 bpm), then at 2.5, 3, 3.5 and 4 s
    // (120 bpm), then at 5 s.
    make_file("/tmp/recording.txt", "1000\n1000\n1000\n500\n500\n500\n500\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt"}));
    ASSERT_TRUE(serves(sim));
    auto const began = std::chrono::steady_clock::now();
    // A burst, as far as a loaded machine lets it come before 2.5 s.
    for (int i = 0; i < 10; ++i) {
        std::string printed;
        ASSERT_TRUE(query(sim, printed));
        if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(2400))
            break;
        EXPECT_EQ(printed, "60 bpm\n") << "query " << i << " of a burst";
    }
    std::this_thread::sleep_until(began + std::chrono::milliseconds(3000));
    EXPECT_TRUE(answers(sim, "120 bpm\n")) << "the heart did not keep its pace in seconds";
    ASSERT_TRUE(stops(sim));
}

// The seed that the serving line names is the one in use: a run started with
// it gives the same replies.
TEST_F(heart, NamesTheSeedOrRecordingItServes)
{
    child_process drawn(simulator_options({"--step", "1"}));
    ASSERT_TRUE(serves(drawn));
    std::smatch named;
    std::string const line = drawn.output();
    ASSERT_TRUE(std::regex_search(line, named, std::regex(R"(\(seed (\d+)\)\n)"))) << line;
    std::vector<std::string> first(5);
    for (auto& reply : first)
        ASSERT_TRUE(query(drawn, reply));
    ASSERT_TRUE(stops(drawn));
    std::vector<std::string> again;
    ASSERT_TRUE(replies_of({"--seed", named[1].str(), "--step", "1"}, 5, again));
    EXPECT_EQ(again, first);

    make_file("/tmp/recording.txt", "1000\n");
    child_process replaying(simulator_options({"--replay", "/tmp/recording.txt"}));
    ASSERT_TRUE(serves(replaying));
    EXPECT_EQ(replaying.output(),
              "hb_sim: serving /tmp/hb_in and /tmp/hb_out (replaying /tmp/recording.txt)\n");
    ASSERT_TRUE(stops(replaying));
}

// A stream of beats, such as another tool writes into a FIFO: each reading is
// the latest beat's, none before the first, and a bad line is told and
// skipped. The FIFO outlives its writer.
TEST_F(heart, FollowsAStreamOfBeatsAsTheyArrive)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, no_reading)) << "a reading before the first beat";
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    struct {
        char const* sent;
        char const* printed;
    } const beats[] = {
        {"800\n", "75 bpm\n"},  {"1000\n", "60 bpm\n"},  {"75O\n", "60 bpm\n"},
        {"0.5\n", "120 bpm\n"}, {"9000\n", "120 bpm\n"},
    };
    for (auto const& beat : beats) {
        SCOPED_TRACE(std::string("after ") + beat.sent);
        ASSERT_EQ(write(stream, beat.sent, std::strlen(beat.sent)),
                  static_cast<ssize_t>(std::strlen(beat.sent)));
        ASSERT_TRUE(poll_until([&] {
            std::string printed;
            return query(sim, printed) && printed == beat.printed;
        })) << "the reading did not follow";
    }
    close(stream);
    int const next_writer = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(next_writer, 0);
    ASSERT_EQ(write(next_writer, "600\n", 4), 4);
    close(next_writer);
    EXPECT_TRUE(comes_to_answer(sim, "100 bpm\n")) << "the next writer's beat";
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: /tmp/beats:3: '75O' is not an RR interval"),
              std::string::npos)
        << sim.errors();
}

// Every line counts, whatever is made of it: an interval outside 273 to
// 2000 ms skipped, one in seconds, one recorded, so that a bad line is named
// by its own number.
TEST_F(heart, NamesABadLineByItsNumberAfterSkippedOnes)
{
    for (bool const recording : {false, true}) {
        SCOPED_TRACE(recording ? "recorded" : "not recorded");
        make_file("/tmp/beats.txt", "");
        std::vector<std::string> arguments{"--follow", "/tmp/beats.txt"};
        if (recording)
            arguments.insert(arguments.end(), {"--record", "/tmp/session.rr"});
        child_process sim(simulator_options(arguments));
        ASSERT_TRUE(serves(sim));
        int const stream = open("/tmp/beats.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(stream, 0);
        std::string const lines = "800\n100\n0.8\n900\n";
        ASSERT_EQ(write(stream, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        ASSERT_TRUE(eventually(sim, [&] {
            return sim.errors().find("outside 273 to 2000") != std::string::npos;
        })) << sim.errors();
        // A second later, as notices are written at most one a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(write(stream, "bad\n", 4), 4);
        close(stream);
        EXPECT_TRUE(eventually(sim, [&] {
            return sim.errors().find("hb_sim: /tmp/beats.txt:5: 'bad'") != std::string::npos;
        })) << sim.errors();
        ASSERT_TRUE(stops(sim));
        std::ignore = unlink("/tmp/beats.txt");
    }
}

// A recording is appended to: an earlier session stays, and both play.
TEST_F(heart, RecordsAfterAnEarlierSession)
{
    make_file("/tmp/session.txt", "# an earlier session\n750\n");
    make_fifo("/tmp/beats");
    child_process sim(
        simulator_options({"--follow", "/tmp/beats", "--record", "/tmp/session.txt"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(write(stream, "1000\n", 5), 5);
    close(stream);
    ASSERT_TRUE(comes_to_answer(sim, "60 bpm\n"));
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/session.txt").value_or("");
    EXPECT_TRUE(recorded.starts_with("# an earlier session\n750\n# RR intervals in ms from "))
        << recorded;
    EXPECT_TRUE(std::regex_search(recorded,
                                  std::regex(R"(Z\n1000\n# clock [^\n]*Z\n# stopped [^\n]*Z\n$)")))
        << recorded;
}

// The peak resident memory of a process, in KiB.
long peak_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

// A stream without line feeds cannot grow the service: a line longer than
// any interval is dropped as it comes, told, and the next line is read.
TEST_F(heart, DropsALineLongerThanAnyInterval)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    long const before = peak_kib(sim.pid());
    std::string const junk(std::size_t{8} << 20, 'x');
    for (std::size_t sent = 0; sent < junk.size();) {
        ssize_t const wrote = write(stream, junk.data() + sent, junk.size() - sent);
        ASSERT_GT(wrote, 0) << std::strerror(errno);
        sent += static_cast<std::size_t>(wrote);
    }
    ASSERT_EQ(write(stream, "\n800\n", 5), 5);
    close(stream);
    EXPECT_TRUE(comes_to_answer(sim, "75 bpm\n")) << "the line after the long one";
    EXPECT_LT(peak_kib(sim.pid()) - before, 2048) << "KiB more for 8 MiB without a line feed";
    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("/tmp/beats: a line longer than 4096 bytes is not an RR interval"),
              std::string::npos)
        << sim.errors();
}

// A session with a live source can be kept and played again.
TEST_F(heart, RecordsTheBeatsOfALiveSourceAsAReplayableFile)
{
    make_fifo("/tmp/beats");
    child_process sim(
        simulator_options({"--follow", "/tmp/beats", "--record", "/tmp/session.txt"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    std::string const beats = "800\n1000.4\n75O\n0.5\n";
    ASSERT_EQ(write(stream, beats.data(), beats.size()), static_cast<ssize_t>(beats.size()));
    close(stream);
    ASSERT_TRUE(comes_to_answer(sim, "120 bpm\n"));
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/session.txt").value_or("");
    EXPECT_TRUE(std::regex_match(
        recorded, std::regex(R"(# RR intervals in ms from /tmp/beats, started )"
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n800\n)"
                             R"(# clock \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n1000\n500\n)"
                             R"(# stopped \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n)")))
        << recorded;
    std::vector<std::string> replayed;
    // Beats end at 0 s (800 ms), 1 s (1000 ms), 1.5 s (500 ms), 2.3 s and 3.3 s.
    ASSERT_TRUE(replies_of({"--replay", "/tmp/session.txt", "--step", "1"}, 3, replayed));
    EXPECT_EQ(replayed, (std::vector<std::string>{"60 bpm\n", "120 bpm\n", "75 bpm\n"}));
}

// A regular file is followed as it grows, is truncated or is replaced.
TEST_F(heart, FollowsAFileAsItGrowsIsTruncatedOrReplaced)
{
    make_file("/tmp/beats.txt", "500\n");
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, no_reading)) << "what the file held before is not live";
    auto const follows = [&](char const* printed) {
        return poll_until([&] {
            std::string got;
            return query(sim, got) && got == printed;
        });
    };
    std::ofstream(("/tmp/beats.txt"), std::ios::app) << "1000\n";
    EXPECT_TRUE(follows("60 bpm\n")) << "the file grew";
    make_file("/tmp/beats.txt", "750\n");
    EXPECT_TRUE(follows("80 bpm\n")) << "the file was truncated";
    make_file("/tmp/beats.new", "600\n");
    ASSERT_EQ(rename("/tmp/beats.new", "/tmp/beats.txt"), 0);
    EXPECT_TRUE(follows("100 bpm\n")) << "the file was replaced";
    ASSERT_TRUE(stops(sim));
}

// A file is followed where its name leads, also into another directory, and
// however long it stays quiet.
TEST_F(heart, FollowsAFileThroughALinkIntoAnotherDirectory)
{
    ASSERT_EQ(mkdir("/tmp/strap", 0700), 0);
    make_file("/tmp/strap/beats.txt", "");
    ASSERT_EQ(symlink("strap/beats.txt", "/tmp/beats.txt"), 0);
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt"}));
    ASSERT_TRUE(serves(sim));
    for (char const* beat : {"800\n", "600\n"}) {
        std::ofstream("/tmp/strap/beats.txt", std::ios::app) << beat;
        EXPECT_TRUE(comes_to_answer(sim, beat == std::string("800\n") ? "75 bpm\n" : "100 bpm\n"));
    }
    ASSERT_TRUE(stops(sim));
}

// A detached service leaves its directory for /, yet a file named relative
// to where it was started is still followed there.
TEST_F(heart, DetachedFollowsAFileNamedRelativeToWhereItStarted)
{
    make_file("/tmp/beats.txt", "");
    process_options options =
        simulator_options({"--detach", "--log", "/tmp/hb_sim.log", "--follow", "beats.txt"});
    options.wrapper = {"sh", "-c", "cd /tmp && exec \"$0\" \"$@\""};
    child_process starter(options);
    ASSERT_TRUE(starter.exits_with(0));
    pid_t const service = std::stoi(starter.output());
    for (char const* beat : {"800\n", "600\n"}) {
        std::ofstream("/tmp/beats.txt", std::ios::app) << beat;
        EXPECT_TRUE(poll_until([&] {
            child_process client;
            return client.exits_with(0) && sender_exits_with(0, service)
                   && client.output() == (beat == std::string("800\n") ? "75 bpm\n" : "100 bpm\n");
        })) << "the log holds: "
            << file_content("/tmp/hb_sim.log").value_or("(nothing)");
    }
    kill(service, SIGTERM);
    ASSERT_TRUE(child_exits_with(0, "detached simulator"));
}

// A file given as standard input is followed as it grows, like one named.
TEST_F(heart, FollowsAFileGivenAsStandardInput)
{
    make_file("/tmp/beats.txt", "500\n");
    int const file = open("/tmp/beats.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0) << std::strerror(errno);
    auto options = simulator_options({"--follow", "-"});
    options.input_fd = file;
    child_process sim(options);
    close(file);
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, no_reading)) << "what the file held before is not live";
    std::ofstream("/tmp/beats.txt", std::ios::app) << "800\n";
    EXPECT_TRUE(comes_to_answer(sim, "75 bpm\n"));
    ASSERT_TRUE(stops(sim));
}

// A beat stays the reading for five seconds, no longer.
TEST_F(heart, GivesNoReadingWhenNoBeatCameForFiveSeconds)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(write(stream, "800\n", 4), 4);
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until([&] {
        std::string printed;
        return query(sim, printed) && printed == "75 bpm\n";
    }));
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(5300));
    EXPECT_TRUE(answers(sim, no_reading)) << "a beat of more than five seconds ago";
    close(stream);
    ASSERT_TRUE(stops(sim));
}

// Each beat keeps the time it arrived at: five seconds after the first of two
// beats, the second is still the reading.
TEST_F(heart, CountsTheFiveSecondsFromTheLatestBeat)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(write(stream, "800\n", 4), 4);
    auto const first = std::chrono::steady_clock::now();
    ASSERT_TRUE(comes_to_answer(sim, "75 bpm\n"));
    std::this_thread::sleep_until(first + std::chrono::seconds(4));
    ASSERT_EQ(write(stream, "600\n", 4), 4);
    ASSERT_TRUE(comes_to_answer(sim, "100 bpm\n"));
    std::this_thread::sleep_until(first + std::chrono::milliseconds(5500));
    EXPECT_TRUE(answers(sim, "100 bpm\n")) << "the latest beat lasted less than five seconds";
    close(stream);
    ASSERT_TRUE(stops(sim));
}

// A source that never runs dry, as `yes 800 |` is, is read a slice at a time
// between which clients are answered.
// Standard input that a user feeds is a stream whatever it is: a terminal
// that beats are typed into, or a socket that a program sends them on.
TEST_F(heart, FollowsStandardInputOfATerminalOrASocket)
{
    for (bool const terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a socket");
        int ours = -1;
        int theirs = -1;
        if (terminal) {
            ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(ours, 0) << std::strerror(errno);
            ASSERT_EQ(grantpt(ours), 0);
            ASSERT_EQ(unlockpt(ours), 0);
            char const* const name = ptsname(ours);
            ASSERT_NE(name, nullptr);
            theirs = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        } else {
            std::array<int, 2> ends{};
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
            ours = ends[0];
            theirs = ends[1];
        }
        ASSERT_GE(theirs, 0) << std::strerror(errno);
        auto options = simulator_options({"--follow", "-"});
        options.input_fd = theirs;
        child_process sim(options);
        close(theirs);
        ASSERT_TRUE(serves(sim)) << "refused: " << sim.errors();
        ASSERT_EQ(write(ours, "800\n", 4), 4);
        EXPECT_TRUE(comes_to_answer(sim, "75 bpm\n"));
        ASSERT_TRUE(stops(sim));
        close(ours);
    }
}

TEST_F(heart, AnswersClientsWhileAStreamNeverRunsDry)
{
    int const yes = program_on_path("yes");
    if (yes < 0)
        GTEST_SKIP() << "yes(1) is not on the PATH";
    for (bool const standard_input : {true, false}) {
        SCOPED_TRACE(standard_input ? "standard input" : "a FIFO");
        std::array<int, 2> pipe_ends{-1, -1};
        if (standard_input) {
            ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
        } else {
            make_fifo("/tmp/beats");
            // Opened to read as well, so that the writer need not wait.
            pipe_ends[1] = open("/tmp/beats", O_RDWR | O_CLOEXEC);
            ASSERT_GE(pipe_ends[1], 0) << std::strerror(errno);
        }
        // A pipe far larger than a slice, which the writer keeps full.
        ASSERT_GT(fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20), 0) << std::strerror(errno);
        process_options writer;
        writer.executable = yes;
        writer.name = "yes";
        writer.role = "writer";
        writer.arguments = {"800"};
        writer.output_fd = pipe_ends[1];
        child_process endless(writer);
        auto options = simulator_options({"--follow", standard_input ? "-" : "/tmp/beats"});
        options.input_fd = standard_input ? pipe_ends[0] : -1;
        child_process sim(options);
        for (int const end : pipe_ends)
            if (end >= 0)
                close(end);
        ASSERT_TRUE(serves(sim));
        // The first beat is read once it serves, on a loaded machine a moment
        // later; from then on every client is answered.
        ASSERT_TRUE(comes_to_answer(sim, "75 bpm\n")) << "the first beat";
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(answers(sim, "75 bpm\n")) << "client " << i;
        ASSERT_TRUE(stops(sim));
        endless.signal(SIGKILL);
        ASSERT_TRUE(endless.ends());
        std::ignore = unlink("/tmp/beats");
    }
}

// Standard input is read without waiting, so that a read that finds nothing,
// as where another process shares the stream, cannot hold up the service.
TEST_F(heart, ReadsStandardInputWithoutWaiting)
{
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
    auto options = simulator_options({"--follow", "-"});
    options.input_fd = pipe_ends[0];
    child_process sim(options);
    close(pipe_ends[0]);
    ASSERT_TRUE(serves(sim));
    std::ifstream fdinfo("/proc/" + std::to_string(sim.pid()) + "/fdinfo/0");
    std::string field;
    unsigned long flags = 0;
    while (fdinfo >> field && field != "flags:")
        fdinfo.ignore(256, '\n');
    ASSERT_TRUE(fdinfo >> std::oct >> flags) << "no flags in the simulator's fdinfo";
    EXPECT_NE(flags & O_NONBLOCK, 0U) << "standard input is read in blocking mode";
    close(pipe_ends[1]);
    ASSERT_TRUE(sim.exits_with(1));
}

// A FIFO takes one writer after another, as `echo 812 > rr` makes them.
TEST_F(heart, TakesTheWritersOfAFifoOneAfterAnother)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats"}));
    ASSERT_TRUE(serves(sim));
    struct {
        char const* sent;
        char const* printed;
    } const writers[] = {
        {"1000\n", "60 bpm\n"}, {"750\n", "80 bpm\n"}, {"600\n", "100 bpm\n"},
        {"500\n", "120 bpm\n"}, {"800\n", "75 bpm\n"}, {"400\n", "150 bpm\n"},
        {"480\n", "125 bpm\n"}, {"625\n", "96 bpm\n"}, {"1200\n", "50 bpm\n"},
        {"1500\n", "40 bpm\n"},
    };
    for (auto const& writer : writers) {
        SCOPED_TRACE(std::string("the writer of ") + writer.sent);
        int const fifo = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0) << std::strerror(errno);
        auto const length = static_cast<ssize_t>(std::strlen(writer.sent));
        EXPECT_EQ(write(fifo, writer.sent, static_cast<std::size_t>(length)), length);
        close(fifo);
        ASSERT_TRUE(comes_to_answer(sim, writer.printed));
    }
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "");
}

// A pipeline whose source ends ends the service, so that whoever runs it
// can start it again; its clients then meet no service.
TEST_F(heart, EndsWithStatusOneWhenStandardInputEnds)
{
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
    auto options = simulator_options({"--follow", "-"});
    options.input_fd = pipe_ends[0];
    child_process sim(options);
    close(pipe_ends[0]);
    ASSERT_TRUE(serves(sim));
    ASSERT_EQ(write(pipe_ends[1], "800\n", 4), 4);
    EXPECT_TRUE(comes_to_answer(sim, "75 bpm\n"));
    close(pipe_ends[1]);
    ASSERT_TRUE(sim.exits_with(1));
    EXPECT_EQ(sim.errors(), "hb_sim: the stream on standard input ended\n");
    EXPECT_TRUE(no_channels_left());
    EXPECT_TRUE(answers(sim, no_reading)) << "a client after the end";
}

// A file that is not there yet is waited for, as tail -F does, and so is
// one that is deleted.
TEST_F(heart, WaitsForAFileThatIsNotThereYet)
{
    child_process sim(simulator_options({"--follow", "/tmp/later.rr"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_NE(sim.errors().find("hb_sim: waiting for /tmp/later.rr\n"), std::string::npos)
        << sim.errors();
    EXPECT_TRUE(answers(sim, no_reading));
    make_file("/tmp/later.rr", "800\n");
    EXPECT_TRUE(comes_to_answer(sim, "75 bpm\n")) << "the file once it is there";
    ASSERT_EQ(unlink("/tmp/later.rr"), 0);
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find("deleted; waiting for it") != std::string::npos; }));
    make_file("/tmp/later.rr", "1000\n");
    EXPECT_TRUE(comes_to_answer(sim, "60 bpm\n")) << "the file made again";
    ASSERT_TRUE(stops(sim));
}

struct refused_source_case : named_case {
    char const* path;
    char const* what;
};

std::vector<refused_source_case> const refused_source_cases = {
    {{"Directory"}, "/tmp", "a directory"},
    {{"EndlessDevice"}, "/dev/zero", "a character device other than a terminal"},
    {{"EmptyDevice"}, "/dev/null", "a character device other than a terminal"},
};

class heart_refused_source : public simulator,
                             public ::testing::WithParamInterface<refused_source_case> {};

TEST_P(heart_refused_source, IsNamedBeforeAnyPipeIsMade)
{
    auto const& sample = GetParam();
    child_process sim(simulator_options({"--follow", sample.path}));
    ASSERT_TRUE(sim.exits_with(3));
    EXPECT_EQ(sim.errors(), "hb_sim: "s + sample.path + ": is " + sample.what
                                + "; --follow takes a file, a FIFO, a pipe or a terminal\n");
    EXPECT_TRUE(no_channels_left());
}

INSTANTIATE_TEST_SUITE_P(, heart_refused_source, ::testing::ValuesIn(refused_source_cases),
                         case_name<refused_source_case>);

// Notices name the file's own line: counted from what it held before
// serving began, from 1 again once it is truncated or replaced. One notice
// of a bad line is told a second, so the cases are a second apart.
TEST_F(heart, NamesTheFilesOwnLineInItsNotices)
{
    make_file("/tmp/beats.txt", "800\n800\n800\n");
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt"}));
    ASSERT_TRUE(serves(sim));
    auto const tells = [&](char const* text) {
        return eventually(sim, [&] { return sim.errors().find(text) != std::string::npos; });
    };
    auto const appended = [](char const* text) {
        std::ofstream("/tmp/beats.txt", std::ios::app) << text;
    };
    appended("800\n800\nbad\n");
    EXPECT_TRUE(tells("hb_sim: /tmp/beats.txt:6: 'bad'")) << "appended";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    make_file("/tmp/beats.txt", "");
    EXPECT_TRUE(tells("truncated, read from its start"));
    appended("0\n");
    EXPECT_TRUE(tells("hb_sim: /tmp/beats.txt:1: '0'")) << "truncated";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    make_file("/tmp/beats.new", "800\n");
    ASSERT_EQ(rename("/tmp/beats.new", "/tmp/beats.txt"), 0);
    EXPECT_TRUE(tells("replaced, read from its start"));
    appended("bad\n");
    EXPECT_TRUE(tells("hb_sim: /tmp/beats.txt:2: 'bad'")) << "replaced";
    ASSERT_TRUE(stops(sim));
}

// Whoever owns a followed file may rename over it and truncate it as fast
// as they like: what is told of it keeps to a line a second for each kind of
// change, counting the rest, and the file is still followed.
TEST_F(heart, ToldOfAFilesChangesAtMostOnceASecond)
{
    make_file("/tmp/beats.txt", "800\n");
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt"}));
    ASSERT_TRUE(serves(sim));
    constexpr auto flood = std::chrono::seconds(3);
    auto const until = std::chrono::steady_clock::now() + flood;
    for (int turn = 0; std::chrono::steady_clock::now() < until; ++turn) {
        if (turn % 2 == 0) {
            make_file("/tmp/beats.new", "800\n");
            ASSERT_EQ(rename("/tmp/beats.new", "/tmp/beats.txt"), 0);
        } else {
            ASSERT_EQ(truncate("/tmp/beats.txt", 0), 0);
        }
    }
    // What was held back is told without another change to bring it out.
    ASSERT_TRUE(eventually(
        sim, [&] { return sim.errors().find(" times in the last second") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream("/tmp/beats.txt", std::ios::app) << "1000\n";
    EXPECT_TRUE(comes_to_answer(sim, "60 bpm\n")) << "the file is no longer followed";
    ASSERT_TRUE(stops(sim));
    std::string const errors = sim.errors();
    auto const lines = static_cast<std::size_t>(std::count(errors.begin(), errors.end(), '\n'));
    // Two kinds of change, a line each a second, and the first as it came.
    EXPECT_LE(lines, 2 * (flood.count() + 2) + 1) << errors;
    EXPECT_NE(errors.find(" times in the last second, read from its start"), std::string::npos)
        << errors;
}

// The variability of a recording whose intervals alternate 800 and 820 ms,
// across its loop too: every difference is 20 ms.
TEST_F(heart, RepliesWithTheVariabilityOfARecording)
{
    std::string recording;
    for (int i = 0; i < 20; ++i)
        recording += i % 2 == 0 ? "800\n" : "820\n";
    make_file("/tmp/recording.txt", recording);
    std::vector<std::string> replies;
    ASSERT_TRUE(
        replies_of({"--replay", "/tmp/recording.txt", "--step", "20", "--reply", "{rmssd} {state}"},
                   2, replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"20 measuring\n", "20 measuring\n"}));
}

// A followed stream's state as it waits, beats and goes quiet; a backlog
// read at once counts as the minute it lasted: the wild intervals before
// a steady minute are gone from the variability.
TEST_F(heart, RepliesWithTheStateOfAFollowedStream)
{
    make_fifo("/tmp/beats");
    child_process sim(
        simulator_options({"--follow", "/tmp/beats", "--reply", "{state} {rmssd} {bpm}"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, "waiting -- --\n"));
    std::string backlog;
    for (int i = 0; i < 100; ++i)
        backlog += i % 2 == 0 ? "600\n" : "1200\n";
    for (int i = 0; i < 60; ++i)
        backlog += "1000\n";
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(write(stream, backlog.data(), backlog.size()), static_cast<ssize_t>(backlog.size()));
    close(stream);
    EXPECT_TRUE(comes_to_answer(sim, "measuring 0 60\n"));
    EXPECT_TRUE(comes_to_answer(sim, "silent 0 --\n")) << "5 s after the latest beat";
    ASSERT_TRUE(stops(sim));
}

// A beat keeps the reading for 5 s after it arrived, however it came: from
// a line in seconds, from a line of several values, while recording; each
// comes more than 5 s after the start, so that a beat kept with no time of
// its own would give no reading at all.
TEST_F(heart, KeepsABeatFiveSecondsFromItsArrivalHoweverItCame)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats", "--record", "/tmp/session.rr"}));
    ASSERT_TRUE(serves(sim));
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    for (auto const& [line, reply] : std::vector<std::pair<std::string, std::string>>{
             {"0.8\n", "75 bpm\n"}, {"1000 1000\n", "60 bpm\n"}, {"800\n", "75 bpm\n"}}) {
        int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(stream, 0);
        ASSERT_EQ(write(stream, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(stream);
        EXPECT_TRUE(comes_to_answer(sim, reply)) << "after " << line;
    }
    ASSERT_TRUE(stops(sim));
}

// What a followed file held when serving began is not live, however much
// it held: more than one read takes.
TEST_F(heart, ServesNothingThatAFollowedFileHeldBefore)
{
    std::string held;
    while (held.size() < std::size_t{300} * 1024)
        held += "800\n";
    make_file("/tmp/beats.txt", held);
    child_process sim(
        simulator_options({"--follow", "/tmp/beats.txt", "--record", "/tmp/session.rr"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, no_reading)) << "a beat of what the file held was served";
    std::ofstream("/tmp/beats.txt", std::ios::app) << "600\n";
    EXPECT_TRUE(comes_to_answer(sim, "100 bpm\n")) << "a beat added later";
    ASSERT_TRUE(stops(sim));
    std::string const recorded = file_content("/tmp/session.rr").value_or("");
    EXPECT_TRUE(recorded.starts_with("# RR intervals in ms from /tmp/beats.txt"));
    EXPECT_TRUE(std::regex_search(
        recorded, std::regex(R"(started [^\n]*Z\n600\n# clock [^\n]*Z\n# stopped [^\n]*Z\n$)")))
        << "beats of what the file held were taken: " << recorded.substr(0, 200);
}

// A followed file that is deleted is away until it is back.
TEST_F(heart, RepliesThatAFollowedFileIsAway)
{
    make_file("/tmp/beats.txt", "");
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt", "--reply", "{state}"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, "waiting\n"));
    ASSERT_EQ(unlink("/tmp/beats.txt"), 0);
    EXPECT_TRUE(comes_to_answer(sim, "away\n"));
    ASSERT_TRUE(stops(sim));
}

// Some loggers write every interval of a strap's notification on one line.
TEST_F(heart, TakesEveryIntervalOnALine)
{
    make_fifo("/tmp/beats");
    child_process sim(
        simulator_options({"--follow", "/tmp/beats", "--record", "/tmp/session.txt"}));
    ASSERT_TRUE(serves(sim));
    int const stream = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(stream, 0);
    std::string const line = "812 790 1000\n";
    ASSERT_EQ(write(stream, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(stream);
    EXPECT_TRUE(comes_to_answer(sim, "60 bpm\n")) << "the line's last beat";
    ASSERT_TRUE(stops(sim));
    EXPECT_TRUE(std::regex_search(
        file_content("/tmp/session.txt").value_or(""),
        std::regex(R"(Z\n812\n# clock [^\n]*Z\n790\n1000\n# stopped [^\n]*Z\n$)")))
        << file_content("/tmp/session.txt").value_or("");
}

// A burst of 16 MiB is read at the speed of the disk, in slices between
// which clients are answered; then the newest beat is the reading.
TEST_F(heart, ReadsABacklogWhileAnsweringClients)
{
    make_file("/tmp/beats.txt", "");
    child_process sim(simulator_options({"--follow", "/tmp/beats.txt"}));
    ASSERT_TRUE(serves(sim));
    std::string burst;
    constexpr std::size_t burst_bytes = std::size_t{16} << 20;
    for (std::size_t i = 0; burst.size() < burst_bytes; ++i)
        burst += i % 2 == 0 ? "800\n" : "750\n";
    std::ofstream("/tmp/beats.txt", std::ios::app) << burst << "1000\n";
    EXPECT_TRUE(comes_to_answer(sim, "60 bpm\n")) << "the beat after the backlog";
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(heart, RefusesABadRecordingBeforeTouchingTheChannels)
{
    make_file("/tmp/recording.txt", "1000\n\n80O\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt"}));
    ASSERT_TRUE(sim.exits_with(3));
    EXPECT_EQ(sim.errors(),
              "hb_sim: /tmp/recording.txt:3: '80O' is not an RR interval in milliseconds\n");
    EXPECT_TRUE(no_channels_left());
}

TEST_F(heart, SaysThatARecordingIsInSeconds)
{
    make_file("/tmp/recording.txt", "0.8\n1.0\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt", "--step", "1"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, "60 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "hb_sim: /tmp/recording.txt: the intervals are in seconds\n");
}

TEST_F(heart, SkipsTheArtefactsOfARecordingWithOneNotice)
{
    make_file("/tmp/recording.txt", "100\n1000\n9000\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt", "--step", "1"}));
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(answers(sim, "60 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(),
              "hb_sim: /tmp/recording.txt: skipped 2 intervals outside 273 to 2000 ms\n");
}

} // namespace
