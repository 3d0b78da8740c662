// SPDX-License-Identifier: MIT
#include "http_client.hpp"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Reads what the socket holds within the time; false once it is closed.
bool read_some(int socket, std::string& into, steady::time_point deadline)
{
    // The cast drops fractions, so less than a millisecond left counts as none.
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    pollfd waited{socket, POLLIN, 0};
    // Running out of time also returns true, for the socket is not known to be closed; callers
    // check the deadline themselves.
    if (left.count() <= 0 || poll(&waited, 1, static_cast<int>(left.count())) <= 0)
        return true;
    std::array<char, 65536> bytes{};
    ssize_t const got = read(socket, bytes.data(), bytes.size());
    // 0 is the peer's orderly close; an error such as a reset counts as closed too.
    if (got <= 0)
        return false;
    into.append(bytes.data(), static_cast<std::size_t>(got));
    return true;
}

} // namespace

bool http_answer::has_header(std::string const& line) const
{
    // The line must match whole and in the same case. The break before it keeps the end of a
    // longer line from matching, and the one after it keeps out a mere beginning.
    return headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

int connect_to(std::uint16_t port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

std::optional<http_answer> http_exchange(std::uint16_t port, std::string const& request)
{
    int const fd = connect_to(port);
    if (fd < 0)
        return std::nullopt;
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test program.
    bool const sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL)
                      == static_cast<ssize_t>(request.size());
    std::string raw;
    auto const deadline = steady::now() + std::chrono::seconds(10);
    // After a failed or partial send nothing is read, so the empty text below yields no answer.
    bool open = sent;
    while (open && steady::now() < deadline)
        open = read_some(fd, raw, deadline);
    close(fd);
    auto const end_of_headers = raw.find("\r\n\r\n");
    // Still open here means that the deadline passed, so even a complete answer is dropped if the
    // server kept the connection; a request should therefore ask for it to be closed.
    if (open || end_of_headers == std::string::npos || !raw.starts_with("HTTP/1.1 "))
        return std::nullopt;
    http_answer answer;
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 404 Not Found" the code is the three from
    // index 9.
    answer.status = std::stoi(raw.substr(9, 3));
    // Keeps the last header's line break, which has_header needs to find that line.
    answer.headers = raw.substr(0, end_of_headers + 2);
    answer.body = raw.substr(end_of_headers + 4);
    return answer;
}

std::string get(std::string const& path, std::uint16_t port, std::string const& method)
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
           + "\r\nConnection: close\r\n\r\n";
}

bool closed_within(int socket, std::chrono::milliseconds limit)
{
    auto const deadline = steady::now() + limit;
    std::string dropped;
    while (steady::now() < deadline) {
        if (!read_some(socket, dropped, deadline))
            return true;
        // Keeps a server that sends much from filling memory while the wait goes on.
        dropped.clear();
    }
    return false;
}

event_stream::event_stream(std::uint16_t port) : socket_(connect_to(port))
{
    std::string const request = get("/events", port);
    if (socket_ >= 0
        && send(socket_, request.data(), request.size(), MSG_NOSIGNAL)
               != static_cast<ssize_t>(request.size())) {
        // With -1 stored, connected() tells of the failure and the destructor does not close the
        // descriptor a second time.
        close(socket_);
        socket_ = -1;
    }
}

event_stream::~event_stream()
{
    if (socket_ >= 0)
        close(socket_);
}

bool event_stream::wait_for(std::size_t count, std::chrono::milliseconds limit)
{
    auto const deadline = steady::now() + limit;
    // The count is of all events since the stream began, so a wait for what has already come
    // returns without reading.
    while (events_.size() < count && steady::now() < deadline && socket_ >= 0) {
        if (!read_some(socket_, raw_, deadline)) {
            parse();
            break;
        }
        parse();
    }
    return events_.size() >= count;
}

// Takes the events that have come whole, as the EventSource standard
// reads them: "event:" names one, "data:" gives it, a blank line ends it;
// the body is chunked, as HTTP/1.1 sends a body of unknown length.
void event_stream::parse()
{
    // Headers are taken off once; until their blank line has come, everything stays in raw_ for
    // the next call.
    if (!past_headers_) {
        auto const end = raw_.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        headers_ = raw_.substr(0, end + 2);
        raw_.erase(0, end + 4);
        past_headers_ = true;
    }
    // Unchunk what is whole.
    for (;;) {
        // Each pass takes one chunk: its size in hexadecimal, a line break, the data and another
        // line break. For "5\r\nhello\r\n" size_end is 1 and size is 5, so 1 + 2 + 5 + 2 = 10
        // characters must be there; with fewer, the chunk waits in raw_ for a later read.
        auto const size_end = raw_.find("\r\n");
        if (size_end == std::string::npos)
            return;
        std::size_t const size = std::stoul(raw_.substr(0, size_end), nullptr, 16);
        if (raw_.size() < size_end + 2 + size + 2)
            return;
        std::string const chunk = raw_.substr(size_end + 2, size);
        raw_.erase(0, size_end + 2 + size + 2);
        unchunked_.append(chunk);
        // Chunk borders need not fall between events, so blocks are cut from the joined text, and
        // an unfinished one stays for the next chunk.
        for (std::size_t end; (end = unchunked_.find("\n\n")) != std::string::npos;) {
            // One of the two line feeds is kept so that the last line ends in one too, and the
            // search for line_end below always succeeds.
            std::string const block = unchunked_.substr(0, end + 1);
            unchunked_.erase(0, end + 2);
            stream_event event;
            bool any = false;
            for (std::size_t at = 0; at < block.size();) {
                auto const line_end = block.find('\n', at);
                std::string const line = block.substr(at, line_end - at);
                at = line_end + 1;
                if (line.starts_with("event: ")) {
                    event.name = line.substr(7);
                    any = true;
                } else if (line.starts_with("data: ")) {
                    event.data = line.substr(6);
                    any = true;
                } else if (line.starts_with("retry: ")) {
                    retry_ = line.substr(7);
                }
            }
            // A block holding only comments or a retry hint adds no event, which keeps the count
            // in wait_for to real ones.
            if (any)
                events_.push_back(event);
        }
    }
}
