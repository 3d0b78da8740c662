// SPDX-License-Identifier: MIT
#include "child_process.hpp"
#include "fake_service.hpp"
#include "http_client.hpp"
#include "private_tmp.hpp"
#include "simulator_fixture.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// hb_sim --http as browsers and scripts use it, in a network of the test's
// own where only loopback is up.
class web : public simulator {
protected:
    void SetUp() override
    {
        simulator::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!HB_WITH_HTTP)
            GTEST_SKIP() << "hb_sim is built without its web server (libmicrohttpd)";
        static result<> const network = make_private_network();
        if (!network)
            GTEST_SKIP() << "no network of the test's own (" << network.why() << ")";
    }

    // Starts hb_sim with these arguments and --http 0; the port it serves is
    // read from its serving line.
    static testing::AssertionResult serves_web(child_process& sim, std::uint16_t& port)
    {
        if (auto served = sim.prints("http://127.0.0.1:"); !served)
            return served;
        std::smatch found;
        std::string const printed = sim.output();
        if (!std::regex_search(printed, found, std::regex(R"(http://127\.0\.0\.1:(\d+)/)")))
            return testing::AssertionFailure() << "the simulator printed " << printed;
        port = static_cast<std::uint16_t>(std::stoi(found[1]));
        return testing::AssertionSuccess();
    }

    static void write_lines(int fifo, std::string const& lines)
    {
        ASSERT_EQ(write(fifo, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
};

double number_in(std::string const& json, std::string const& field)
{
    std::smatch found;
    if (!std::regex_search(json, found, std::regex("\"" + field + "\":([0-9.]+)")))
        return NAN;
    return std::stod(found[1]);
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every line written to a followed FIFO is one beat event, in order, with
// its rate; the stream begins with the history and tells the silence; a
// stream opened later is given the beats so far.
TEST_F(web, StreamsEveryBeatOfAFollowedStreamAsItComes)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats", "--http", "0"}));
    std::uint16_t port = 0;
    ASSERT_TRUE(serves_web(sim, port));
    event_stream first(port);
    ASSERT_TRUE(first.wait_for(1, patience)) << "no history from the simulator";
    EXPECT_NE(first.headers().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(first.retry(), "2000");
    EXPECT_EQ(first.events()[0].name, "history");
    EXPECT_EQ(first.events()[0].data, R"({"state":"waiting","beats":[]})");

    int const fifo = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    std::vector<double> const written{600, 800, 1000, 750, 9000, 857};
    auto const sent_ms = now_ms();
    write_lines(fifo, "600\n800\n");
    write_lines(fifo, "1000\n750\n9000\n0.857\n");
    // 9000 ms is no heart's: it makes no beat. The first beat says that the
    // heart is measured, and five seconds without one is silence.
    std::size_t const beats = written.size() - 1;
    ASSERT_TRUE(first.wait_for(1 + 1 + beats + 1, 10s))
        << first.events().size() << " events; the simulator's errors: " << sim.errors();
    auto const& events = first.events();
    EXPECT_EQ(events[1].name, "state");
    EXPECT_EQ(events[1].data, R"({"state":"measuring"})");
    std::size_t taken = 0;
    for (double const rr : written) {
        if (rr > 2000)
            continue;
        SCOPED_TRACE("the beat of " + std::to_string(rr) + " ms");
        auto const& event = events[2 + taken++];
        EXPECT_EQ(event.name, "beat");
        EXPECT_DOUBLE_EQ(number_in(event.data, "rr"), rr);
        EXPECT_NEAR(number_in(event.data, "bpm"), 60000 / rr, 0.05);
        EXPECT_NEAR(number_in(event.data, "t"), static_cast<double>(sent_ms), 1000);
    }
    EXPECT_EQ(events.back().name, "state");
    EXPECT_EQ(events.back().data, R"({"state":"silent"})");
    EXPECT_EQ(events.size(), 1 + 1 + beats + 1);

    event_stream later(port);
    ASSERT_TRUE(later.wait_for(1, patience));
    auto const& history = later.events()[0].data;
    EXPECT_TRUE(history.starts_with(R"({"state":"silent","beats":[{"t":)")) << history;
    EXPECT_NE(history.find(R"("rr":857,"bpm":70)"), std::string::npos) << history;
    std::size_t told = 0;
    for (auto at = history.find("{\"t\":"); at != std::string::npos;
         at = history.find("{\"t\":", at + 1))
        ++told;
    EXPECT_EQ(told, beats);
    close(fifo);
    ASSERT_TRUE(stops(sim));
}

// A train of beats, as the model gives them, is streamed on its own clock:
// each beat as it ends, its time the previous one's plus its interval.
TEST_F(web, StreamsTheModelsBeatsAsTheyEnd)
{
    child_process sim(simulator_options({"--bpm", "120", "--http", "0"}));
    std::uint16_t port = 0;
    ASSERT_TRUE(serves_web(sim, port));
    event_stream stream(port);
    ASSERT_TRUE(stream.wait_for(5, patience)) << "the simulator's errors: " << sim.errors();
    auto const arrived_ms = now_ms();
    auto const& events = stream.events();
    for (std::size_t i = 2; i < 5; ++i) {
        SCOPED_TRACE(events[i].data);
        ASSERT_EQ(events[i].name, "beat");
        double const gap = number_in(events[i].data, "t") - number_in(events[i - 1].data, "t");
        EXPECT_NEAR(gap, number_in(events[i].data, "rr"), 2);
    }
    EXPECT_NEAR(number_in(events[4].data, "t"), static_cast<double>(arrived_ms), 1500);
    ASSERT_TRUE(stops(sim));
}

// What is not the page, the stream or the reading, or does not name this
// server, is refused; no answer lets another site's page read it.
TEST_F(web, AnswersOnlyItsRoutesToItsOwnAddress)
{
    child_process sim(simulator_options({"--http", "0"}));
    std::uint16_t port = 0;
    ASSERT_TRUE(serves_web(sim, port));
    std::string const p = std::to_string(port);
    struct {
        char const* name;
        std::string request;
        int status;
        std::string header;
    } const cases[] = {
        {"the page", get("/", port), 200, "Content-Type: text/html; charset=utf-8"},
        {"the page with an overlay's settings", get("/?transparent=1&chart=0", port), 200,
         "Cache-Control: no-cache"},
        {"the page's head", get("/", port, "HEAD"), 200, "Content-Type: text/html; charset=utf-8"},
        {"the reading", get("/reading", port), 200, "Cache-Control: no-store"},
        {"the stream's head", get("/events", port, "HEAD"), 200, "Content-Type: text/event-stream"},
        {"a POST", get("/", port, "POST"), 405, "Allow: GET, HEAD"},
        {"a DELETE of the reading", get("/reading", port, "DELETE"), 405, "Allow: GET, HEAD"},
        {"an unknown path", get("/favicon.ico", port), 404, ""},
        {"a name that leads here",
         "GET /reading HTTP/1.1\r\nHost: attacker.example:" + p + "\r\nConnection: close\r\n\r\n",
         421, ""},
        {"localhost",
         "GET /reading HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n", 200,
         ""},
        {"another port", "GET /reading HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n",
         421, ""},
        {"no Host", "GET /reading HTTP/1.0\r\n\r\n", 421, ""},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.name);
        auto const answer = http_exchange(port, sample.request);
        ASSERT_TRUE(answer) << "no answer; the simulator " << (sim.running() ? "runs" : "ended");
        EXPECT_EQ(answer->status, sample.status) << answer->headers;
        if (!sample.header.empty()) {
            EXPECT_TRUE(answer->has_header(sample.header)) << answer->headers;
        }
        EXPECT_EQ(answer->headers.find("Access-Control-"), std::string::npos) << answer->headers;
        if (sample.request.starts_with("HEAD")) {
            EXPECT_EQ(answer->body, "");
        }
    }
    auto const page = http_exchange(port, get("/", port));
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>"));
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page fetches from elsewhere";
    auto const reading = http_exchange(port, get("/reading", port));
    ASSERT_TRUE(reading);
    EXPECT_TRUE(std::regex_match(
        reading->body, std::regex(R"(\{"bpm":\d+,"rr":\d+,"state":"measuring","age":\d+\.\d\}\n)")))
        << reading->body;
    // A request larger than any browser's is refused.
    auto const huge =
        http_exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p
                                + "\r\nX-Padding: " + std::string(32768, 'x') + "\r\n\r\n");
    ASSERT_TRUE(huge);
    EXPECT_GE(huge->status, 400);
    ASSERT_TRUE(stops(sim));
}

// A request that never comes whole is closed, and others are served
// meanwhile; the 65th connection at once is told to come back.
TEST_F(web, BoundsWhatConnectionsMayHold)
{
    child_process sim(simulator_options({"--http", "0"}));
    std::uint16_t port = 0;
    ASSERT_TRUE(serves_web(sim, port));
    int const slow = connect_to(port);
    ASSERT_GE(slow, 0);
    ASSERT_GT(send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
    auto const reading = http_exchange(port, get("/reading", port));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->status, 200);
    EXPECT_TRUE(closed_within(slow, 10s)) << "a request that never ended was kept open";
    close(slow);

    std::vector<std::unique_ptr<event_stream>> streams;
    for (int i = 0; i < 64; ++i) {
        streams.push_back(std::make_unique<event_stream>(port));
        ASSERT_TRUE(streams.back()->wait_for(1, patience)) << "stream " << i;
    }
    auto const refused = http_exchange(port, get("/reading", port));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_TRUE(refused->has_header("Retry-After: 5")) << refused->headers;
    streams.pop_back();
    EXPECT_TRUE(poll_until([&] {
        auto const again = http_exchange(port, get("/reading", port));
        return again && again->status == 200;
    })) << "a connection closed was not counted out";
    ASSERT_TRUE(stops(sim));
}

// A reader that stops reading is dropped once its bound waits for it,
// while a reader that keeps up is given every beat.
TEST_F(web, DropsAStreamThatStopsReadingAndServesTheOthers)
{
    make_fifo("/tmp/beats");
    child_process sim(simulator_options({"--follow", "/tmp/beats", "--http", "0"}));
    std::uint16_t port = 0;
    ASSERT_TRUE(serves_web(sim, port));
    int const stalled = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const small = 4096;
    ASSERT_EQ(setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    {
        int const connected = connect_to(port);
        ASSERT_GE(connected, 0);
        ASSERT_GE(dup2(connected, stalled), 0);
        close(connected);
    }
    std::string const request = get("/events", port);
    ASSERT_EQ(send(stalled, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    event_stream keeping_up(port);
    ASSERT_TRUE(keeping_up.wait_for(1, patience));

    int const fifo = open("/tmp/beats", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    // Batches of beats, each once the reader that keeps up has the last:
    // what waits for it stays small however slow hb_sim is, while what
    // waits for the other grows past its bound.
    constexpr std::size_t beats = 40000;
    constexpr std::size_t batch_beats = 500;
    std::string batch;
    for (std::size_t i = 0; i < batch_beats; ++i)
        batch += "600\n";
    bool all_came = true;
    for (std::size_t sent = 0; sent < beats && all_came; sent += batch_beats) {
        write_lines(fifo, batch);
        // The history, the state that the heart is measured, the beats.
        all_came = keeping_up.wait_for(2 + sent + batch_beats, patience);
    }
    close(fifo);
    EXPECT_TRUE(all_came) << keeping_up.events().size() << " events for " << beats
                          << " beats came; the simulator's errors: " << sim.errors();
    EXPECT_TRUE(closed_within(stalled, 10s)) << "the reader that stopped was kept";
    close(stalled);
    EXPECT_NE(sim.errors().find("hb_sim: web: dropped a stream whose reader took nothing"),
              std::string::npos)
        << sim.errors();
    ASSERT_TRUE(stops(sim));
}

// A port taken or an address not to be had ends hb_sim before it serves;
// a malformed one is refused as a bad value.
TEST_F(web, SaysWhyItCannotServeThePage)
{
    int const taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string const port = std::to_string(ntohs(address.sin_port));
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    } const cases[] = {
        {{"--http", port},
         1,
         "hb_sim: --http: 127.0.0.1:" + port + " is in use by another program\n"},
        {{"--http", "192.0.2.1:8080"},
         1,
         "hb_sim: --http: cannot listen at 192.0.2.1:8080 (Cannot assign requested address)\n"},
        {{"--http", "70000"},
         2,
         "hb_sim: --http: '70000' does not end in a port from 0 to 65535\nTry 'hb_sim --help'.\n"},
        {{"--http", "::1:8080"},
         2,
         "hb_sim: --http: '::1:8080' does not name an address: an IPv6 address is written in "
         "brackets, as [::1]:8080\nTry 'hb_sim --help'.\n"},
        {{"--http", "localhost:"},
         2,
         "hb_sim: --http: 'localhost:' is not [ADDRESS:]PORT, such as 8080 or localhost:8080\n"
         "Try 'hb_sim --help'.\n"},
        {{"--http", "8080", "--step", "1"},
         2,
         "hb_sim: --http serves the real clock; it cannot be used with --step\n"
         "Try 'hb_sim --help'.\n"},
    };
    for (auto const& sample : cases) {
        SCOPED_TRACE(sample.arguments[1]);
        child_process sim(simulator_options(sample.arguments));
        ASSERT_TRUE(sim.exits_with(sample.status));
        EXPECT_EQ(sim.errors(), sample.message);
        EXPECT_FALSE(path_exists(request_channel)) << "the channels were made";
    }
    close(taken);
}

} // namespace
