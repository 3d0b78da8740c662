// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A client of hb_sim's web server over a plain socket on loopback, so that
// every byte of a request and an answer is the test's to choose and see.

// An answer as it came: its status line's code, its headers as written and
// its body.
struct http_answer {
    int status = 0;
    std::string headers;
    std::string body;
    [[nodiscard]] bool has_header(std::string const& line) const;
};

// A connected socket, -1 if none could be had.
[[nodiscard]] int connect_to(std::uint16_t port);
// Sends the request whole and reads until the server closes; none if the
// answer did not come in time.
[[nodiscard]] std::optional<http_answer> http_exchange(std::uint16_t port,
                                                       std::string const& request);
// A GET with the Host header a browser sends.
[[nodiscard]] std::string get(std::string const& path, std::uint16_t port,
                              std::string const& method = "GET");
// Whether the server closes the socket within the time, having sent at
// most what it sends; reads and drops what comes.
[[nodiscard]] bool closed_within(int socket, std::chrono::milliseconds limit);

// One event of a text/event-stream.
struct stream_event {
    std::string name;
    std::string data;
};

// A stream of /events, read as it comes.
class event_stream {
public:
    explicit event_stream(std::uint16_t port);
    event_stream(event_stream const&) = delete;
    event_stream& operator=(event_stream const&) = delete;
    ~event_stream();

    [[nodiscard]] bool connected() const { return socket_ >= 0; }
    // Reads until `count` events (not counting comments) have come in all,
    // or the time is up; false then.
    [[nodiscard]] bool wait_for(std::size_t count, std::chrono::milliseconds limit);
    [[nodiscard]] std::vector<stream_event> const& events() const { return events_; }
    [[nodiscard]] std::string const& headers() const { return headers_; }
    // The reconnection hint, as the stream gave it.
    [[nodiscard]] std::string const& retry() const { return retry_; }

private:
    void parse();

    int socket_ = -1;
    std::string raw_;
    std::string unchunked_;
    std::string retry_;
    std::string headers_;
    bool past_headers_ = false;
    std::vector<stream_event> events_;
};
