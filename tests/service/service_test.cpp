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

// hb_sim run as users run it, for its service loop and pipes.
using service = simulator;

std::regex const reply_record(R"(\d{2,3} bpm\0+)");

TEST_F(service, AnswersEachRequestWithOneRecordOf80Bytes)
{
    child_process sim(simulator_options({"--seed", "7"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes + request_bytes));
    std::string replies;
    ASSERT_TRUE(take_reply_bytes(2 * reply_size, replies));
    EXPECT_TRUE(std::regex_match(replies.substr(0, reply_size), reply_record)) << replies;
    EXPECT_TRUE(std::regex_match(replies.substr(reply_size), reply_record)) << replies;
    EXPECT_TRUE(reads_well(sim));

    ASSERT_TRUE(stops(sim));
    EXPECT_TRUE(no_channels_left());
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(service, DropsWhatIsNotARequestAndGoesOn)
{
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    std::string const garbage = "hello" + std::string(100000, 'T') + "Tes"s;
    ASSERT_TRUE(send_bytes(garbage + request_bytes + "\n\0\0"s));
    std::string reply;
    ASSERT_TRUE(take_reply_bytes(reply_size, reply));
    EXPECT_TRUE(std::regex_match(reply, reply_record)) << reply;
    EXPECT_TRUE(reads_well(sim));

    ASSERT_TRUE(stops(sim));
    EXPECT_NE(sim.errors().find("hb_sim: dropped "), std::string::npos) << sim.errors();
}

TEST_F(service, ServesAHundredClientsStartedAtOnce)
{
    constexpr int clients = 100;
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    auto const started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<child_process>> queries;
    queries.reserve(clients);
    for (int i = 0; i < clients; ++i)
        queries.push_back(std::make_unique<child_process>());
    for (auto& client : queries) {
        ASSERT_TRUE(client->exits_with(0));
        EXPECT_TRUE(std::regex_match(client->output(), printed_reply)) << client->output();
    }
    for (int i = 0; i < clients; ++i)
        ASSERT_TRUE(sender_exits_with(0, sim.pid()));
    auto const elapsed = std::chrono::steady_clock::now() - started;
    std::cout << clients << " clients served in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "");
}

// Five thousand clients at once, also with the simulator paused until all
// their requests are in and their readers paused while it answers, so that
// the replies outgrow a default pipe.
TEST_F(service, ServesFiveThousandClientsStartedAtOnce)
{
    if (HB_SANITIZE)
        GTEST_SKIP() << "five thousand sanitized clients would measure the sanitizers";
    constexpr rlim_t clients = 5000;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur =
        std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4 * clients));
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 3 * clients)
        GTEST_SKIP() << "cannot hold the descriptors of " << clients << " clients here";
    for (bool const paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        child_process sim(simulator_options({"--max-age", "60"}));
        ASSERT_TRUE(serves(sim));
        if (paused) {
            sim.signal(SIGSTOP);
            ASSERT_TRUE(eventually(sim, [&] { return process_state(sim.pid()) == 'T'; }));
        }
        auto const started = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<child_process>> queries;
        queries.reserve(clients);
        for (rlim_t i = 0; i < clients; ++i)
            queries.push_back(std::make_unique<child_process>());
        if (paused) {
            ASSERT_TRUE(eventually(sim, [] {
                return bytes_in_pipe(request_channel) == clients * request_bytes.size();
            })) << "the requests were not all delivered";
            for (auto& client : queries)
                client->signal(SIGSTOP);
            sim.signal(SIGCONT);
            ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(request_channel) == 0U; }))
                << "the simulator did not take every request";
            for (auto& client : queries)
                client->signal(SIGCONT);
        }
        for (auto& client : queries) {
            ASSERT_TRUE(client->exits_with(0));
            ASSERT_TRUE(std::regex_match(client->output(), printed_reply)) << client->output();
        }
        auto const elapsed = std::chrono::steady_clock::now() - started;
        std::cout << clients << " clients (" << (paused ? "paused" : "running") << ") served in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                  << " ms\n";
        queries.clear();
        reap_ended_children(sim.pid());
        ASSERT_TRUE(stops(sim));
        EXPECT_EQ(sim.errors(), "");
    }
}

// Clients left waiting on the pipes of a service that died are answered by
// the next one: its look at the request pipe loses none of their requests.
TEST_F(service, AnswersTheClientsWaitingOnLeftoverPipes)
{
    // Sanitized clients are slow to start.
    constexpr int clients = HB_SANITIZE ? 100 : 300;
    make_fifo(request_channel);
    make_fifo(reply_channel);
    std::vector<std::unique_ptr<child_process>> queries;
    queries.reserve(clients);
    for (int i = 0; i < clients; ++i)
        queries.push_back(std::make_unique<child_process>());
    for (auto& client : queries)
        ASSERT_TRUE(comes_to_wait(client->pid(), "client"));
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    for (auto& client : queries) {
        ASSERT_TRUE(client->exits_with(0));
        EXPECT_TRUE(std::regex_match(client->output(), printed_reply)) << client->output();
    }
    for (int i = 0; i < clients; ++i)
        ASSERT_TRUE(sender_exits_with(0, sim.pid()));
    ASSERT_TRUE(stops(sim));
}

// The reply pipe is as large as the system allows, and holds 51 whole
// records in each 4 KiB page: 13 056 in a pipe of 1 MiB.
TEST_F(service, HoldsAsManyRepliesAsTheLargestPipeKeepsWhole)
{
    std::size_t largest = 0;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> largest;
    if (geteuid() != 0 || largest == 0)
        GTEST_SKIP() << "only root is sure to get the largest pipe";
    std::size_t const records = largest / 4096 * 51;
    child_process sim(simulator_options({"--max-age", "60", "--step", "1"}));
    ASSERT_TRUE(serves(sim));
    std::string requests;
    for (std::size_t i = 0; i < records + 100; ++i)
        requests += request_bytes;
    ASSERT_TRUE(send_bytes(requests));
    ASSERT_TRUE(
        eventually(sim, [&] { return bytes_in_pipe(reply_channel) == records * reply_size; }))
        << "the reply pipe holds " << bytes_in_pipe(reply_channel).value_or(0) / reply_size
        << " replies";
    // A second signal does not wait for the replies to be taken.
    sim.signal(SIGTERM);
    ASSERT_TRUE(stops(sim));
}

// With four pipe-fulls of replies owed beyond a full reply pipe, requests
// wait in their own pipe, and their senders with them, rather than the
// service taking requests it cannot answer.
TEST_F(service, LeavesRequestsUnreadWhileItOwesFourPipeFulls)
{
    child_process sim(simulator_options({"--max-age", "60", "--step", "1"}));
    ASSERT_TRUE(serves(sim));
    int const requests = open(request_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(requests, 0) << std::strerror(errno);
    std::string batch;
    while (batch.size() + request_bytes.size() <= PIPE_BUF)
        batch += request_bytes;
    // Far more than the largest pipes of replies, four times over.
    constexpr std::size_t most_sent = std::size_t{16} << 20;
    std::size_t sent = 0;
    bool refused = false;
    while (!refused && sent < most_sent && sim.running()) {
        if (ssize_t const written = write(requests, batch.data(), batch.size()); written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        pollfd room{requests, POLLOUT, 0};
        refused = poll(&room, 1, 500) == 0;
    }
    close(requests);
    ASSERT_TRUE(sim.running()) << "the simulator ended: " << sim.errors();
    EXPECT_TRUE(refused) << "the simulator took " << sent / request_bytes.size()
                         << " requests without answering them";
    std::size_t const waiting = bytes_in_pipe(request_channel).value_or(0);
    EXPECT_GT(waiting, 0U) << "the request pipe was emptied";
    std::size_t const taken = (sent - waiting) / request_bytes.size();
    std::size_t const held = bytes_in_pipe(reply_channel).value_or(0) / reply_size;
    // A pipe of replies and four owed, give or take one read of requests.
    EXPECT_GE(taken, 5 * held) << "stopped before it owed four pipe-fulls";
    EXPECT_LT(taken, 5 * held + held / 2) << "took more than four pipe-fulls";
    sim.signal(SIGTERM);
    ASSERT_TRUE(stops(sim));
}

// After the reply pipe and the replies owed beyond it have filled and been
// taken, the service goes on answering, every time.
TEST_F(service, GoesOnAnsweringOnceAFullReplyPipeIsTaken)
{
    child_process sim(simulator_options({"--max-age", "60", "--step", "1"}));
    ASSERT_TRUE(serves(sim));
    std::string batch;
    while (batch.size() + request_bytes.size() <= PIPE_BUF)
        batch += request_bytes;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int const requests = open(request_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(requests, 0) << std::strerror(errno);
        for (bool refused = false; !refused && sim.running();) {
            if (write(requests, batch.data(), batch.size()) > 0)
                continue;
            pollfd room{requests, POLLOUT, 0};
            refused = poll(&room, 1, 500) == 0;
        }
        close(requests);
        // Takes every reply, and those owed as they come, until none comes.
        int const replies = open(reply_channel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(replies, 0) << std::strerror(errno);
        std::array<char, 65536> taken{};
        for (pollfd ready{replies, POLLIN, 0}; poll(&ready, 1, 500) == 1 && sim.running();)
            if (read(replies, taken.data(), taken.size()) <= 0)
                break;
        close(replies);
        ASSERT_TRUE(sim.running()) << "the simulator ended: " << sim.errors();
        EXPECT_TRUE(reads_well(sim)) << "a client after the pipe was taken";
    }
    ASSERT_TRUE(stops(sim));
}

TEST_F(service, EndsByItselfAfterCountReplies)
{
    child_process sim(simulator_options({"--count", "3"}));
    ASSERT_TRUE(serves(sim));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(reads_well(sim));
    ASSERT_TRUE(sim.exits_with(0));
    EXPECT_TRUE(no_channels_left());
}

// 60000 / 700 ms is 85.7: a reading is rounded, not cut.
TEST_F(service, RoundsAReadingToTheNearestWholeRate)
{
    make_file("/tmp/recording.txt", "700\n");
    std::vector<std::string> replies;
    ASSERT_TRUE(replies_of({"--replay", "/tmp/recording.txt", "--step", "1"}, 2, replies));
    EXPECT_EQ(replies, (std::vector<std::string>{"86 bpm\n", "86 bpm\n"}));
}

// A reply waits no longer than --max-age says before it is renewed.
TEST_F(service, RenewsAReplyWithinTheAgeAsked)
{
    // 200 bpm until 3.2 s after serving began, then 30 bpm.
    make_file("/tmp/recording.txt", "300\n300\n300\n300\n300\n2000\n2000\n2000\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt", "--max-age", "0.5"}));
    ASSERT_TRUE(serves(sim));
    auto const began = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_bytes(request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == reply_size; }));
    // A client then reads that reply, renewed, or its own once that is gone.
    std::this_thread::sleep_until(began + std::chrono::milliseconds(3900));
    EXPECT_TRUE(answers(sim, "30 bpm\n")) << "a reply was older than 0.5 s";
    ASSERT_TRUE(stops(sim));
}

// A recording whose first requests, one a second, are answered with
// "60 bpm" and request `stale + 1` with "120 bpm".
std::string recording_for(int stale)
{
    std::string text;
    for (int i = 0; i <= stale; ++i)
        text += "1000\n";
    return text + "500\n500\n1000\n";
}

TEST_F(service, WithdrawsRepliesThatNoClientTook)
{
    constexpr int stale = 20;
    make_file("/tmp/recording.txt", recording_for(stale));
    child_process sim(
        simulator_options({"--replay", "/tmp/recording.txt", "--step", "1", "--max-age", "0.3"}));
    ASSERT_TRUE(serves(sim));
    // Clients that delivered their requests and died before reading.
    std::string requests;
    for (int i = 0; i < stale; ++i)
        requests += request_bytes;
    ASSERT_TRUE(send_bytes(requests));
    std::string const withdrawn = "hb_sim: withdrew 20 replies that no client took in time\n";
    ASSERT_TRUE(eventually(sim, [&] { return sim.errors() == withdrawn; }))
        << "the old replies were not withdrawn; the simulator said: " << sim.errors();
    EXPECT_EQ(bytes_in_pipe(reply_channel), 0U);
    EXPECT_TRUE(answers(sim, "120 bpm\n")) << "a later client got an old reply";
    ASSERT_TRUE(stops(sim));
}

// Once the replies that waited have been renewed and withdrawn, their
// deadlines gone off and gone, the service sleeps: looked at again and
// again, it is never found running.
TEST_F(service, SleepsOnceItsDeadlinesHaveGoneOff)
{
    child_process sim(simulator_options({"--max-age", "0.1"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes + request_bytes));
    ASSERT_TRUE(eventually(sim, [&] {
        return sim.errors().find("withdrew 2 replies that no client took in time")
               != std::string::npos;
    }));
    int running = 0;
    for (int look = 0; look < 100; ++look) {
        running += process_state(sim.pid()) == 'R' ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(running, 10) << "the simulator was running at " << running << " of 100 looks";
    ASSERT_TRUE(stops(sim));
}

// Readers paused past the age bound, as on a loaded machine, still get a
// whole reply once they go on: theirs was renewed, not withdrawn.
TEST_F(service, AnswersReadersPausedLongerThanTheAgeBound)
{
    constexpr int clients = HB_SANITIZE ? 50 : 200;
    child_process sim(simulator_options({"--max-age", "1"}));
    ASSERT_TRUE(serves(sim));
    sim.signal(SIGSTOP);
    ASSERT_TRUE(eventually(sim, [&] { return process_state(sim.pid()) == 'T'; }));
    std::vector<std::unique_ptr<child_process>> queries;
    queries.reserve(clients);
    for (int i = 0; i < clients; ++i)
        queries.push_back(std::make_unique<child_process>());
    // A thousand clients take a while to start on a loaded machine.
    ASSERT_TRUE(
        poll_until([] { return bytes_in_pipe(request_channel) == clients * request_bytes.size(); },
                   std::chrono::seconds(30)))
        << "the requests were not all delivered";
    for (auto& client : queries)
        client->signal(SIGSTOP);
    sim.signal(SIGCONT);
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(request_channel) == 0U; }));
    // Four age bounds: a second past the three that a wrong count would
    // keep a reply for, a second within the five it is renewed for.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    for (auto& client : queries)
        client->signal(SIGCONT);
    for (auto& client : queries) {
        ASSERT_TRUE(client->exits_with(0));
        ASSERT_TRUE(std::regex_match(client->output(), printed_reply)) << client->output();
    }
    queries.clear();
    reap_ended_children(sim.pid());
    ASSERT_TRUE(stops(sim));
}

// The replies of clients that were killed are renewed as readings, not kept
// as they were: a later client reads the heart as it is now.
TEST_F(service, GivesLaterClientsFreshReadingsAfterKilledOnes)
{
    // 200 bpm until 3.2 s after serving began, then 30 bpm.
    make_file("/tmp/recording.txt", "300\n300\n300\n300\n300\n2000\n2000\n2000\n");
    child_process sim(simulator_options({"--replay", "/tmp/recording.txt", "--max-age", "1"}));
    ASSERT_TRUE(serves(sim));
    std::string requests;
    for (int i = 0; i < 100; ++i)
        requests += request_bytes;
    ASSERT_TRUE(send_bytes(requests));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == 100 * reply_size; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(4600));
    EXPECT_TRUE(answers(sim, "30 bpm\n")) << "a later client read a reply made for a killed one";
    ASSERT_TRUE(stops(sim));
}

TEST_F(service, RemovesWhatAStrayReaderLeftOfAReply)
{
    make_file("/tmp/recording.txt", "1000\n");
    child_process sim(
        simulator_options({"--replay", "/tmp/recording.txt", "--step", "1", "--max-age", "60"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == reply_size; }));
    std::string bite;
    ASSERT_TRUE(take_reply_bytes(1, bite));
    ASSERT_EQ(bite, "6");
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == reply_size; }))
        << "the torn reply was not replaced by a whole one";
    EXPECT_TRUE(answers(sim, "60 bpm\n"));
    EXPECT_TRUE(answers(sim, "60 bpm\n"));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(sim.errors(), "hb_sim: removed what stray readers left of 1 torn reply\n");
}

TEST_F(service, OnAStopSignalAnswersTheRequestsAlreadyDelivered)
{
    constexpr int clients = 50;
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    sim.signal(SIGSTOP);
    ASSERT_TRUE(eventually(sim, [&] { return process_state(sim.pid()) == 'T'; }));
    std::vector<std::unique_ptr<child_process>> queries;
    queries.reserve(clients);
    for (int i = 0; i < clients; ++i)
        queries.push_back(std::make_unique<child_process>());
    ASSERT_TRUE(eventually(sim, [] {
        return bytes_in_pipe(request_channel) == clients * request_bytes.size();
    })) << "the requests were not delivered";
    sim.signal(SIGTERM);
    sim.signal(SIGCONT);
    for (auto& client : queries) {
        ASSERT_TRUE(client->exits_with(0));
        EXPECT_TRUE(std::regex_match(client->output(), printed_reply)) << client->output();
    }
    ASSERT_TRUE(sim.exits_with(0));
    EXPECT_TRUE(no_channels_left());
}

// On a stop signal the replies already made stay for the clients' second.
TEST_F(service, GivesTheClientsASecondToTakeTheirRepliesOnAStop)
{
    child_process sim(simulator_options({"--max-age", "60"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes + request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == 2 * reply_size; }));
    sim.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string reply;
    EXPECT_TRUE(take_reply_bytes(reply_size, reply)) << "the reply went with the signal";
    EXPECT_TRUE(sim.running()) << "the simulator did not wait for the other reply";
    ASSERT_TRUE(sim.exits_with(0));
    EXPECT_TRUE(no_channels_left());
}

// After --count replies it ends only once they are taken.
TEST_F(service, AfterItsCountWaitsForTheRepliesToBeTaken)
{
    child_process sim(simulator_options({"--count", "1", "--max-age", "60"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == reply_size; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sim.running()) << "it ended with its reply untaken";
    std::string reply;
    ASSERT_TRUE(take_reply_bytes(reply_size, reply));
    ASSERT_TRUE(sim.exits_with(0));
    EXPECT_TRUE(no_channels_left());
}

// The clients' second is kept on a timer: with replies left untaken and
// nothing else happening, the service ends once it has passed.
TEST_F(service, EndsWhenTheClientsSecondHasPassed)
{
    child_process sim(simulator_options({"--max-age", "60"}));
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(send_bytes(request_bytes + request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == 2 * reply_size; }));
    sim.signal(SIGTERM);
    // Its second, and a little more for a loaded machine.
    ASSERT_TRUE(sim.exits_with(0, std::chrono::milliseconds(1600)))
        << "still waiting for something to happen";
    EXPECT_TRUE(no_channels_left());
}

TEST_F(service, ASecondStopSignalEndsItAtOnce)
{
    child_process sim(simulator_options({"--max-age", "60"}));
    ASSERT_TRUE(serves(sim));
    // Replies that nobody takes would hold it for the grace period.
    ASSERT_TRUE(send_bytes(request_bytes + request_bytes));
    ASSERT_TRUE(eventually(sim, [] { return bytes_in_pipe(reply_channel) == 2 * reply_size; }));
    sim.signal(SIGTERM);
    // Two signals at once are one: the second comes once the first is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.signal(SIGTERM);
    // Well within the second it would otherwise give the clients.
    ASSERT_TRUE(sim.exits_with(0, std::chrono::milliseconds(700)));
    EXPECT_TRUE(no_channels_left());
}

// Another user who holds every lock within reach, /tmp's among them, can
// neither delay nor prevent a start or a stop.
TEST_F(service, StartsAndStopsWhateverLocksAnotherUserHolds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can act as another user here";
    std::array<int, 2> ready{};
    ASSERT_EQ(pipe2(ready.data(), O_CLOEXEC), 0);
    pid_t const holder = fork();
    if (holder == 0) {
        if (setgid(4242) != 0 || setuid(4242) != 0)
            _exit(1);
        for (char const* path : {"/tmp", "/run", "/run/hb_sim.lock", "/run/user/0/hb_sim.lock"}) {
            int const fd = open(path, O_RDONLY);
            if (fd >= 0)
                std::ignore = flock(fd, LOCK_EX | LOCK_NB);
        }
        std::ignore = write(ready[1], "", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user's locks were not taken";
    close(ready[0]);
    auto const started = std::chrono::steady_clock::now();
    child_process sim(simulator_options());
    ASSERT_TRUE(serves(sim));
    EXPECT_TRUE(reads_well(sim));
    ASSERT_TRUE(stops(sim));
    // Waiting out the lock would take five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << "the start or the stop waited for the other user's lock";
    EXPECT_TRUE(no_channels_left());
    kill(holder, SIGKILL);
    std::ignore = waitpid(holder, nullptr, 0);
}

TEST_F(service, OfSeveralStartedAtOnceExactlyOneServes)
{
    constexpr int rounds = 10;
    constexpr int simulators = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<child_process>> sims;
        sims.reserve(simulators);
        for (int i = 0; i < simulators; ++i)
            sims.push_back(std::make_unique<child_process>(simulator_options()));
        std::vector<child_process*> serving;
        for (auto& sim : sims) {
            if (sim->prints("serving")) {
                serving.push_back(sim.get());
                continue;
            }
            ASSERT_TRUE(sim->exits_with(1));
            std::string const message = sim->errors();
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
            EXPECT_NE(message.find("served by another hb_sim"), std::string::npos) << message;
        }
        ASSERT_EQ(serving.size(), 1U);
        EXPECT_TRUE(reads_well(*serving.front()));
        ASSERT_TRUE(stops(*serving.front()));
        EXPECT_TRUE(no_channels_left());
    }
}

// A leftover pipe that lets in more than asked is made anew, so that
// whoever opened it before is cut off.
TEST_F(service, MakesALeftoverPipeAnewWhenItLetsInMoreThanAsked)
{
    struct {
        char const* access;
        mode_t left;
        mode_t wanted;
    } const cases[] = {
        {"user", 0666, 0600},
        {"user", 0620, 0600},
        {"group", 0660, 0620},
        {"all", 0666, 0622},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE("--access "s + sample.access + " over a pipe of mode "
                     + std::to_string(sample.left >> 6) + std::to_string((sample.left >> 3) & 7)
                     + std::to_string(sample.left & 7));
        make_fifo(request_channel);
        ASSERT_EQ(chmod(request_channel, sample.left), 0);
        // Another process's ends, opened while the old mode let it in.
        int const old_reader = open(request_channel, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int const old_writer = open(request_channel, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(old_writer, 0);
        close(old_reader);
        struct stat before {};
        ASSERT_EQ(lstat(request_channel, &before), 0);
        child_process sim(simulator_options({"--access", sample.access}));
        ASSERT_TRUE(serves(sim));
        struct stat after {};
        ASSERT_EQ(lstat(request_channel, &after), 0);
        close(old_writer);
        EXPECT_NE(after.st_ino, before.st_ino) << "the pipe was kept";
        EXPECT_EQ(after.st_mode & 07777, sample.wanted);
        EXPECT_NE(sim.errors().find("let in more than --access asks: made anew"), std::string::npos)
            << sim.errors();
        EXPECT_TRUE(reads_well(sim));
        ASSERT_TRUE(stops(sim));
    }
}

// Without another process on it, a narrower leftover pipe keeps its inode.
TEST_F(service, WidensANarrowerLeftoverPipeInPlace)
{
    make_fifo(request_channel);
    struct stat before {};
    ASSERT_EQ(lstat(request_channel, &before), 0);
    child_process sim(simulator_options({"--access", "group"}));
    ASSERT_TRUE(serves(sim));
    struct stat after {};
    ASSERT_EQ(lstat(request_channel, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0620U);
    EXPECT_EQ(sim.errors(),
              "hb_sim: "s + request_channel + ": mode 0600 changed to 0620, as --access asks\n");
    ASSERT_TRUE(stops(sim));
}

TEST_F(service, TellsTheServiceManagerWhenReadyAndStopping)
{
    if (!HB_WITH_SYSTEMD)
        GTEST_SKIP() << "built without libsystemd";
    int const manager = notification_socket("/tmp/notify");
    ASSERT_GE(manager, 0) << std::strerror(errno);
    process_options options = simulator_options({"--seed", "5"});
    options.environment = {"NOTIFY_SOCKET=/tmp/notify"};
    child_process sim(options);
    // The next message, waited for only while the simulator runs.
    auto const next_message = [&] {
        char message[512]{};
        ssize_t got = -1;
        bool const came = poll_until([&] {
            got = recv(manager, message, sizeof message - 1, MSG_DONTWAIT);
            return got >= 0 || !sim.running();
        });
        // What it sent just before it ended is still there.
        if (got < 0)
            got = recv(manager, message, sizeof message - 1, MSG_DONTWAIT);
        if (got >= 0)
            return std::string(message, static_cast<std::size_t>(got));
        return std::string(came ? "(none: the simulator " + ending_of(sim.status()) + ")"
                                : "(nothing within the deadline)");
    };
    EXPECT_EQ(next_message(), "READY=1\nSTATUS=serving /tmp/hb_in and /tmp/hb_out (seed 5)");
    // A reply that no client takes holds the stop for its second: STOPPING
    // comes at the signal, while it still serves, not at its exit.
    ASSERT_TRUE(send_bytes(request_bytes));
    ASSERT_TRUE(poll_until([] { return bytes_in_pipe(reply_channel).value_or(0) > 0; }));
    sim.signal(SIGTERM);
    EXPECT_EQ(next_message(), "STOPPING=1");
    EXPECT_TRUE(sim.running()) << "STOPPING came only as it ended";
    ASSERT_TRUE(sim.exits_with(0));
    close(manager);
}

// Where the lock is taken: in $XDG_RUNTIME_DIR only if no one else can
// write there, and only in a lock file that no one else can write.
struct lock_case : named_case {
    mode_t directory_mode;
    uid_t directory_owner;
    // A lock file there before, with its mode and owner; mode 0 for none.
    mode_t file_mode;
    uid_t file_owner;
    // The refusal after "hb_sim: /tmp/runtime/hb_sim.lock: ", or nullptr
    // where it serves.
    char const* refusal;
    bool locks_there;
};

constexpr uid_t other_user = 4242;

std::vector<lock_case> const lock_cases = {
    {{"OwnPrivateDirectory"}, 0700, 0, 0, 0, nullptr, true},
    {{"GroupWritableDirectory"}, 0770, 0, 0, 0, nullptr, false},
    {{"OtherUsersDirectory"}, 0700, other_user, 0, 0, nullptr, false},
    {{"LockFileOthersMayWrite"},
     0700,
     0,
     0666,
     0,
     "not a file that only this user can write",
     false},
    {{"OtherUsersLockFile"},
     0700,
     0,
     0600,
     other_user,
     "not a file that only this user can write",
     false},
};

class service_lock_place : public simulator, public ::testing::WithParamInterface<lock_case> {};

TEST_P(service_lock_place, IsADirectoryAndFileOfTheUsersOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "files of another user need root";
    auto const& sample = GetParam();
    ASSERT_EQ(mkdir("/tmp/runtime", sample.directory_mode), 0);
    ASSERT_EQ(chmod("/tmp/runtime", sample.directory_mode), 0);
    ASSERT_EQ(chown("/tmp/runtime", sample.directory_owner, sample.directory_owner), 0);
    if (sample.file_mode != 0) {
        make_file("/tmp/runtime/hb_sim.lock", "");
        ASSERT_EQ(chmod("/tmp/runtime/hb_sim.lock", sample.file_mode), 0);
        ASSERT_EQ(chown("/tmp/runtime/hb_sim.lock", sample.file_owner, sample.file_owner), 0);
    }
    auto options = simulator_options({"--seed", "1"});
    options.environment = {"XDG_RUNTIME_DIR=/tmp/runtime"};
    child_process sim(options);
    if (sample.refusal != nullptr) {
        ASSERT_TRUE(sim.exits_with(1));
        EXPECT_EQ(sim.errors(), "hb_sim: /tmp/runtime/hb_sim.lock: "s + sample.refusal + "\n");
        EXPECT_TRUE(no_channels_left());
        return;
    }
    ASSERT_TRUE(serves(sim));
    ASSERT_TRUE(stops(sim));
    EXPECT_EQ(path_exists("/tmp/runtime/hb_sim.lock"), sample.locks_there);
}

INSTANTIATE_TEST_SUITE_P(, service_lock_place, ::testing::ValuesIn(lock_cases),
                         case_name<lock_case>);

// A runtime directory named through another user's link in /tmp could be
// swapped between two starts, and each would then hold a lock of its own:
// such a link is not followed, and the lock is taken elsewhere.
TEST_F(service, LockIsNotTakenThroughAnotherUsersLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's link needs root";
    ASSERT_EQ(mkdir("/tmp/runtime", 0700), 0);
    ASSERT_EQ(symlink("/tmp/runtime", "/tmp/runtime-link"), 0);
    ASSERT_EQ(lchown("/tmp/runtime-link", other_user, other_user), 0);
    auto options = simulator_options({"--seed", "1"});
    options.environment = {"XDG_RUNTIME_DIR=/tmp/runtime-link"};
    child_process sim(options);
    ASSERT_TRUE(serves(sim));
    EXPECT_FALSE(path_exists("/tmp/runtime/hb_sim.lock")) << "the link was followed";
    ASSERT_TRUE(stops(sim));
}

// Nor in a runtime directory inside one that another user may write and
// that is not sticky: that user could rename it and put another there
// between two starts.
TEST_F(service, LockIsNotTakenWhereAnotherUserMaySwapTheDirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's directory needs root";
    ASSERT_EQ(mkdir("/tmp/shared", 0777), 0);
    ASSERT_EQ(chmod("/tmp/shared", 0777), 0);
    ASSERT_EQ(chown("/tmp/shared", other_user, other_user), 0);
    ASSERT_EQ(mkdir("/tmp/shared/runtime", 0700), 0);
    auto options = simulator_options({"--seed", "1"});
    options.environment = {"XDG_RUNTIME_DIR=/tmp/shared/runtime"};
    child_process sim(options);
    ASSERT_TRUE(serves(sim));
    EXPECT_FALSE(path_exists("/tmp/shared/runtime/hb_sim.lock"))
        << "the lock was taken in a directory another user may swap";
    ASSERT_TRUE(stops(sim));
}

struct access_case : named_case {
    char const* option;
    mode_t request_mode;
    mode_t reply_mode;
};

class service_access : public simulator, public ::testing::WithParamInterface<access_case> {};

TEST_P(service_access, SetsTheModeOfThePipesItCreates)
{
    std::vector<std::string> arguments;
    if (GetParam().option != nullptr)
        arguments = {"--access", GetParam().option};
    umask(0077);
    child_process sim(simulator_options(arguments));
    ASSERT_TRUE(serves(sim));
    for (auto [path, mode] : {std::pair{request_channel, GetParam().request_mode},
                              std::pair{reply_channel, GetParam().reply_mode}}) {
        struct stat status {};
        ASSERT_EQ(lstat(path, &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }
    ASSERT_TRUE(stops(sim));
}

std::vector<access_case> const access_cases = {
    {{"Default"}, nullptr, 0600, 0600},
    {{"User"}, "user", 0600, 0600},
    {{"Group"}, "group", 0620, 0640},
    {{"All"}, "all", 0622, 0644},
};

INSTANTIATE_TEST_SUITE_P(, service_access, ::testing::ValuesIn(access_cases),
                         case_name<access_case>);

// After a crash its pipes stay, and every query would wait on them: the
// next service takes them over and, when it stops, removes them too.
TEST_F(service, OnSignalRemovesThePipesItServedTakenOverOrNot)
{
    for (int const signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        make_fifo(request_channel);
        child_process sim(simulator_options());
        ASSERT_TRUE(serves(sim));
        ASSERT_TRUE(stops(sim, signal_number));
        EXPECT_TRUE(no_channels_left());
    }
}

// What took the place of a pipe while it served is not its own.
TEST_F(service, LeavesWhatReplacedOneOfItsPipes)
{
    for (bool const file : {true, false}) {
        SCOPED_TRACE(file ? "a file" : "another pipe");
        child_process sim(simulator_options());
        ASSERT_TRUE(serves(sim));
        ASSERT_EQ(unlink(reply_channel), 0);
        if (file)
            make_file(reply_channel, "someone's data");
        else
            make_fifo(reply_channel);
        ASSERT_TRUE(stops(sim));
        EXPECT_TRUE(path_exists(reply_channel)) << "what replaced the reply pipe was removed";
        EXPECT_FALSE(path_exists(request_channel));
        ASSERT_EQ(unlink(reply_channel), 0);
    }
}

// What stands at a path before the simulator starts; each must be refused.
enum class foreign {
    regular_file,
    directory,
    symbolic_link,
    dangling_link,
    other_users_pipe,
    read_pipe
};

struct refusal_case : named_case {
    char const* path;
    foreign kind;
    char const* reason;
};

std::vector<refusal_case> const refusal_cases = {
    {{"RequestFile"}, request_channel, foreign::regular_file, "is a regular file"},
    {{"ReplyFile"}, reply_channel, foreign::regular_file, "is a regular file"},
    {{"RequestDirectory"}, request_channel, foreign::directory, "is a directory"},
    {{"ReplyDirectory"}, reply_channel, foreign::directory, "is a directory"},
    {{"RequestLink"}, request_channel, foreign::symbolic_link, "is a symbolic link"},
    {{"ReplyLink"}, reply_channel, foreign::symbolic_link, "is a symbolic link"},
    {{"ReplyDanglingLink"}, reply_channel, foreign::dangling_link, "is a symbolic link"},
    {{"RequestOtherUsersPipe"}, request_channel, foreign::other_users_pipe, "of another user"},
    {{"ReplyOtherUsersPipe"}, reply_channel, foreign::other_users_pipe, "of another user"},
    {{"RequestBeingRead"}, request_channel, foreign::read_pipe, "already being read"},
};

class service_refusal : public simulator, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(service_refusal, LeavesAForeignFileAsItWas)
{
    auto const& sample = GetParam();
    int held_reader = -1;
    switch (sample.kind) {
    case foreign::regular_file:
        make_file(sample.path, "a real service's data");
        break;
    case foreign::directory:
        ASSERT_EQ(mkdir(sample.path, 0700), 0);
        break;
    case foreign::symbolic_link:
        make_fifo("/tmp/elsewhere");
        ASSERT_EQ(symlink("/tmp/elsewhere", sample.path), 0);
        break;
    case foreign::dangling_link:
        ASSERT_EQ(symlink("/tmp/nothing", sample.path), 0);
        break;
    case foreign::other_users_pipe:
        make_fifo(sample.path);
        if (lchown(sample.path, geteuid() + 1, getegid()) != 0)
            GTEST_SKIP() << "cannot give a pipe to another user here";
        break;
    case foreign::read_pipe:
        make_fifo(sample.path);
        held_reader = open(sample.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held_reader, 0);
        break;
    }
    struct stat before {};
    ASSERT_EQ(lstat(sample.path, &before), 0);
    // Only a regular file can be read back without blocking.
    bool const is_file = sample.kind == foreign::regular_file;
    auto const content_before = is_file ? file_content(sample.path) : std::nullopt;

    child_process sim(simulator_options());
    ASSERT_TRUE(sim.exits_with(1));
    std::string const message = sim.errors();
    EXPECT_EQ(message.rfind("hb_sim: "s + sample.path + ": ", 0), 0U) << message;
    EXPECT_NE(message.find(sample.reason), std::string::npos) << message;
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_EQ(sim.output(), "");

    struct stat after {};
    ASSERT_EQ(lstat(sample.path, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (is_file) {
        EXPECT_EQ(file_content(sample.path), content_before);
    }
    char const* other = sample.path == request_channel ? reply_channel : request_channel;
    EXPECT_FALSE(path_exists(other)) << "the simulator left " << other;
    if (held_reader >= 0)
        close(held_reader);
}

INSTANTIATE_TEST_SUITE_P(, service_refusal, ::testing::ValuesIn(refusal_cases),
                         case_name<refusal_case>);

// In a sandbox's user namespace, as the user unit's, every user it does not
// map owns their files as the overflow user, 65534: the message says that
// it is someone else, not which uid the sandbox shows.
TEST_F(service, NamesAnOwnerThatItsSandboxHidesAsAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a pipe of another user needs root";
    if (!on_path("unshare"))
        GTEST_SKIP() << "unshare(1) is not on the PATH (Debian's util-linux)";
    make_fifo(request_channel);
    ASSERT_EQ(lchown(request_channel, 4242, 4242), 0);
    auto options = simulator_options();
    options.wrapper = {"unshare", "--user", "--map-root-user"};
    child_process sandboxed(options);
    ASSERT_TRUE(sandboxed.exits_with(1));
    EXPECT_EQ(sandboxed.errors(), "hb_sim: /tmp/hb_in: is a named pipe of another user (a user "
                                  "whom hb_sim's sandbox cannot name)\n");
    child_process outside(simulator_options());
    ASSERT_TRUE(outside.exits_with(1));
    EXPECT_EQ(outside.errors(), "hb_sim: /tmp/hb_in: is a named pipe of another user (uid 4242)\n");
}

} // namespace
