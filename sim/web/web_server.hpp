// SPDX-License-Identifier: MIT
#pragma once

#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/heart.hpp"
#include "web/http_address.hpp"
#include "web/stream_events.hpp"
#include "web/web_page.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

// The heart on the web, in the service's own loop: the page at /, the
// stream of every beat at /events and the reading at /reading, for GET and
// HEAD. A request must name this server in its Host header; at most
// `most_connections` connections are served at once, the next told to come
// back later; a request that is slow to come is closed. A stream whose
// reader takes nothing while `most_waiting` bytes wait for it is dropped.
// While no stream is open, nothing wakes the loop.
class web_server : public served_page, private beat_listener {
public:
    static constexpr std::size_t most_connections = 64;
    static constexpr std::size_t most_waiting = std::size_t{1024} * 1024;
    static constexpr auto history_span = std::chrono::minutes(10);
    static constexpr auto keep_alive_every = std::chrono::seconds(15);

    // Listens at `where` and takes each beat of `beats`, on the clock of a
    // service that began at `began`; says which address and why not.
    [[nodiscard]] static result<std::unique_ptr<web_server>>
    open(http_address where, heart& beats, clock::time_point began, reading_text json_of);
    web_server(web_server const&) = delete;
    web_server& operator=(web_server const&) = delete;
    ~web_server() override;

    [[nodiscard]] std::string url() const override;

    [[nodiscard]] int descriptor() const override { return epoll_; }
    void read_input() override;
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const override;
    void after_turn() override;

    // A stream's reader and what waits for it; known to the library's
    // callbacks, which is why it is not private.
    struct stream;

private:
    web_server(http_address where, heart& beats, clock::time_point began, reading_text json_of);

    friend struct web_callbacks;
    void on_beat(beat const& entered) override;
    void on_connection(bool opened);
    int on_request(MHD_Connection* connection, char const* url, char const* method);
    int answer_stream(MHD_Connection* connection, bool head);
    void forget(stream* ended);
    void send(std::string const& event);
    void look_at_reading();
    void resume_waiting();
    [[nodiscard]] double elapsed_s() const;
    [[nodiscard]] std::int64_t wall_ms(double at_s) const;

    http_address where_;
    heart& beats_;
    clock::time_point began_;
    std::chrono::system_clock::time_point began_on_wall_;
    reading_text json_of_;
    // Browsers set the pace of what they cause.
    change_notices changes_;

    MHD_Daemon* daemon_ = nullptr;
    int epoll_ = -1;
    MHD_Response* page_ = nullptr;
    std::size_t connections_ = 0;
    std::list<stream> streams_;
    std::deque<timed_beat> history_;
    // What the streams were last told.
    reading::state state_told_ = reading::state::waiting;
    std::optional<int> battery_told_;
    clock::time_point keep_alive_due_{};
};
