// SPDX-License-Identifier: MIT
#include "web_costs.hpp"

#include "floor_web.hpp"
#include "private_tmp.hpp"
#include "processes.hpp"
#include "service_costs.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Measures what a web server started as a separate process costs in processor time, wake-ups and
// memory, and how many requests a second it answers, by acting as its client over loopback.
// measure_web_costs() first moves into a private network, then runs the servers one after another,
// each in a fresh /tmp and stopped before the next starts, because they share one port and the
// FIFO name /tmp/rr. Beats go into that FIFO and are counted as they come back on the event
// streams, while readings are single requests on connections of their own. A step that goes wrong
// ends in fail() or give_up().
std::string const port_text = std::to_string(floor_web_port);

// A file that cannot be opened reads as an empty string, so it is the callers' parsing that
// notices a process already gone.
std::string read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Nanoseconds the process has spent on a processor.
long long cpu_ns(pid_t pid)
{
    // stoll stops at the first space, so "123456 789 10" gives 123456, the first field, which is
    // the time on a processor. An empty file makes it throw.
    return std::stoll(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
}

long resident_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    // From "VmRSS:    5120 kB" the label's six characters are cut, and stol skips the blanks and
    // stops before the unit, giving 5120.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    give_up("no VmRSS in /proc/" + std::to_string(pid) + "/status");
}

// The caller owns the descriptor and must close it. A refused connection is not tried again, so
// the server must already be listening.
int connected()
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(floor_web_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0)
        fail("connecting to the web server");
    return fd;
}

void send_all(int fd, std::string_view bytes)
{
    // MSG_NOSIGNAL makes a connection that the server has closed an error here rather than a
    // SIGPIPE that would end the benchmark. A short send counts as a failure too; the rest is not
    // sent later.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        fail("sending a request");
}

std::string request_of(std::string_view path, bool close)
{
    // HTTP/1.1 keeps a connection open by default, so "Connection: close" is what lets ask() read
    // until the end of the stream. The last "\r\n\r\n" ends the final header line and adds the
    // empty line that ends the request.
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text
           + (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}

// A reader of a stream that counts the beat events come so far.
struct counted_stream {
    int fd = -1;
    long beats = 0;
    bool opened = false;
    std::string tail;

    // Makes one read, which blocks if nothing is there, so read_until() calls it only for a stream
    // that poll() has reported.
    void read_what_came()
    {
        std::array<char, 65536> bytes{};
        ssize_t const got = read(fd, bytes.data(), bytes.size());
        if (got <= 0)
            give_up("a stream ended while the benchmark read it");
        std::string text = tail + std::string(bytes.data(), static_cast<std::size_t>(got));
        constexpr std::string_view mark = "event: beat\n";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1))
            ++beats;
        opened = opened || text.find("event: history\n") != std::string::npos;
        // Keeps the last 11 bytes, one fewer than the 12 of the mark. A mark cut in two by a read,
        // such as "event: b" and "eat\n", is then found in the next call, and no whole mark can
        // stay in the tail to be counted twice.
        tail = text.substr(text.size() - std::min(text.size(), mark.size() - 1));
    }
};

// Waits until every stream has `beats` beats, and has begun.
void read_until(std::vector<counted_stream>& streams, long beats)
{
    auto const behind = [beats](counted_stream const& stream) {
        return stream.beats < beats || !stream.opened;
    };
    std::vector<pollfd> waited(streams.size());
    auto const until = steady::now() + patience;
    for (;;) {
        std::size_t late = 0;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // A stream that has caught up asks for no events, so its further bytes do not keep
            // waking poll() while others are behind. POLLHUP and POLLERR are reported even so, and
            // reading then shows that the stream ended.
            waited[i] = {streams[i].fd, static_cast<short>(behind(streams[i]) ? POLLIN : 0), 0};
            late += behind(streams[i]) ? 1 : 0;
        }
        if (late == 0)
            return;
        if (steady::now() >= until)
            give_up("the beats did not reach every stream within "
                    + std::to_string(patience.count()) + " s");
        // The wait ends after a second at most, so that the deadline above is checked even when no
        // stream sends anything.
        if (poll(waited.data(), waited.size(), 1000) < 0)
            fail("poll");
        for (std::size_t i = 0; i < streams.size(); ++i)
            if ((waited[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                streams[i].read_what_came();
    }
}

// The processor time that the server spends on one beat sent to 64 streams,
// each beat written once every stream has the one before. The least
// broadcaster begins no stream with a history.
double beat_us(std::string const& program, std::vector<std::string> const& words, bool histories)
{
    enter_fresh_private_tmp();
    // The FIFO must exist before the server starts, as the simulator is told to follow it by name.
    if (mkfifo("/tmp/rr", 0600) != 0)
        fail("mkfifo /tmp/rr");
    pid_t const served = start_service(program, words);
    std::vector<counted_stream> streams(web_streams);
    for (auto& stream : streams) {
        stream.fd = connected();
        // A server that sends no history counts as opened from the start; otherwise read_until()
        // would wait for an event that never comes.
        stream.opened = !histories;
        send_all(stream.fd, request_of("/events", false));
    }
    // With no beats asked for, this waits only for the histories, and returns at once where none
    // are expected.
    read_until(streams, 0);
    // Opening a FIFO only for writing blocks until some process has it open for reading, so this
    // also waits for the server.
    int const writer = open("/tmp/rr", O_WRONLY | O_CLOEXEC);
    if (writer < 0)
        fail("opening /tmp/rr");
    // The first beat settles every stream.
    if (write(writer, "600\n", 4) != 4)
        fail("writing a beat");
    read_until(streams, 1);
    // Taken after the first beat has reached every stream, so that starting up, accepting and
    // sending histories are left out of the difference.
    long long const before = cpu_ns(served);
    // Beats 2 to 2001 make the 2000 that are measured, since beat 1 came before the count began.
    for (long beat = 2; beat <= web_beats + 1; ++beat) {
        if (write(writer, "600\n", 4) != 4)
            fail("writing a beat");
        read_until(streams, beat);
    }
    long long const after = cpu_ns(served);
    close(writer);
    for (auto const& stream : streams)
        close(stream.fd);
    stop_service(served);
    // Nanoseconds to microseconds, then shared among the beats: 300,000,000 ns over 2000 beats is
    // 150 us a beat.
    return static_cast<double>(after - before) / 1000.0 / web_beats;
}

// A request that the server answers and closes.
void ask(std::string const& request)
{
    int const fd = connected();
    send_all(fd, request);
    std::array<char, 4096> bytes{};
    // Reads to the end of the stream and discards it, so a request is over only when the server
    // has closed its side. A read error ends the loop as well.
    for (ssize_t got = 1; got > 0;)
        got = read(fd, bytes.data(), bytes.size());
    close(fd);
}

double readings_a_second(std::string const& program, std::vector<std::string> const& words)
{
    enter_fresh_private_tmp();
    pid_t const served = start_service(program, words);
    std::string const request = request_of("/reading", true);
    auto const began = steady::now();
    for (int i = 0; i < web_requests; ++i)
        ask(request);
    // The clock starts once the service is started, and covers connecting, asking and reading to
    // the end: 3000 requests in 1.5 s give 2000 a second.
    double const seconds = std::chrono::duration<double>(steady::now() - began).count();
    stop_service(served);
    return web_requests / seconds;
}

// Connections that come and go: requests of the reading, and every tenth a
// stream that is closed once it has begun.
void come_and_go(int connections)
{
    std::string const reading = request_of("/reading", true);
    std::string const stream = request_of("/events", false);
    for (int i = 0; i < connections; ++i) {
        // Connections 0, 10, 20 and so on are streams, so 1000 connections make 100 streams and
        // 900 readings.
        if (i % 10 != 0) {
            ask(reading);
            continue;
        }
        int const fd = connected();
        send_all(fd, stream);
        std::array<char, 4096> bytes{};
        // The first bytes are proof enough that the stream has begun; closing it then leaves the
        // server with a client gone in mid-stream.
        if (read(fd, bytes.data(), bytes.size()) <= 0)
            give_up("a stream gave nothing");
        close(fd);
    }
}

} // namespace

std::optional<web_costs> measure_web_costs(std::string const& simulator,
                                           std::string const& broadcaster,
                                           std::string const& responder)
{
    // Comes before any service starts, because a child process inherits the network namespace of
    // its parent.
    if (!make_private_network())
        return std::nullopt;
    web_costs measured;
    std::vector<std::string> const followed{"hb_sim", "--follow", "/tmp/rr", "--http", port_text};
    measured.simulator_beat_us = beat_us(simulator, followed, true);
    measured.floor_beat_us = beat_us(broadcaster, {"hb_floor_broadcaster"}, false);
    std::vector<std::string> const model{"hb_sim", "--seed", "1", "--http", port_text};
    measured.simulator_readings = readings_a_second(simulator, model);
    measured.floor_readings = readings_a_second(responder, {"hb_floor_responder"});

    enter_fresh_private_tmp();
    if (mkfifo("/tmp/rr", 0600) != 0)
        fail("mkfifo /tmp/rr");
    pid_t const served = start_service(simulator, followed);
    // Lets the work of starting up pass, so that it is not counted among the idle wake-ups.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    measured.idle_wakeups = wakeups_per_minute(served, std::chrono::seconds(3));
    counted_stream one;
    // Nothing has opened the FIFO for writing in this run, so the stream stays open without a beat
    // while the wake-ups are counted.
    one.fd = connected();
    send_all(one.fd, request_of("/events", false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    measured.one_stream_wakeups = wakeups_per_minute(served, std::chrono::seconds(30));
    close(one.fd);
    come_and_go(few_connections);
    measured.few_connections_kib = resident_kib(served);
    // The same process serves these after the first 1000, so the second figure is taken after some
    // 11,000 connections, and its growth over the first is what the later ones left behind.
    come_and_go(many_connections);
    measured.many_connections_kib = resident_kib(served);
    stop_service(served);
    return measured;
}
