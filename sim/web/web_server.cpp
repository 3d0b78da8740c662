// SPDX-License-Identifier: MIT
#include "web/web_server.hpp"

#include "web/listening_socket.hpp"
#include "web/page.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request must come whole within this time, and a stream's reader take
// something within the longer one.
constexpr unsigned request_timeout_s = 5;
constexpr unsigned stream_timeout_s = 30;
// Of a request's line and headers: no browser sends more.
constexpr std::size_t request_memory = std::size_t{16} * 1024;
// The block size given to the library for a stream's response, which bounds what read_stream is
// asked for at once.
constexpr std::size_t stream_block = std::size_t{16} * 1024;
// An int, not a size_t, because setsockopt reads SO_SNDBUF through a pointer to int.
constexpr int stream_socket_buffer = 64 * 1024;
// At most this many beats are kept, whatever the rate of a flood.
constexpr std::size_t history_most = 4096;
// A deadline of the heart's is looked at once it has passed.
constexpr auto just_after = std::chrono::milliseconds(1);

constexpr char event_stream_type[] = "text/event-stream";
// Everything is denied but what is listed, so the page must carry its script and styles within
// itself, and can connect only to the server it came from.
constexpr char page_policy[] = "default-src 'none'; script-src 'unsafe-inline'; "
                               "style-src 'unsafe-inline'; connect-src 'self'; img-src data:";

void add_common_headers(MHD_Response* response)
{
    std::ignore = MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    std::ignore = MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

// Destroying gives up only the caller's reference; the library holds its own until the answer is
// sent. The response must not be used after this call, which is why the shared page_ does not pass
// through here.
MHD_Result queued(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    MHD_Result const done = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return done;
}

// A body made for one answer, never cached; an extra header where given.
MHD_Result answer_body(MHD_Connection* connection, unsigned status, std::string_view body,
                       char const* type, char const* header = nullptr, char const* value = nullptr)
{
    // The body is copied because it may be a temporary, as the JSON of /reading is, gone before
    // the library sends it.
    MHD_Response* const response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    std::ignore = MHD_add_response_header(response, "Content-Type", type);
    std::ignore = MHD_add_response_header(response, "Cache-Control", "no-store");
    if (header != nullptr)
        std::ignore = MHD_add_response_header(response, header, value);
    add_common_headers(response);
    return queued(connection, status, response);
}

// A short answer in plain text, such as a refusal.
MHD_Result answer_text(MHD_Connection* connection, unsigned status, std::string_view text,
                       char const* header = nullptr, char const* value = nullptr)
{
    return answer_body(connection, status, text, "text/plain; charset=utf-8", header, value);
}

} // namespace

// One open event stream. The bytes of `waiting` from `taken` on are still to be sent. The library
// holds a pointer to this object from answer_stream until end_stream, so it must not move in
// between.
struct web_server::stream {
    web_server* server;
    MHD_Connection* connection;
    std::string waiting;
    std::size_t taken = 0;
    bool suspended = false;
    bool dropped = false;

    [[nodiscard]] std::size_t left() const { return waiting.size() - taken; }
};

// The library's callbacks, each handing on to the server or its stream.
struct web_callbacks {
    static MHD_Result on_request(void* server, MHD_Connection* connection, char const* url,
                                 char const* method, char const* /*version*/,
                                 char const* /*upload_data*/, std::size_t* /*upload_size*/,
                                 void** /*request*/)
    {
        return static_cast<web_server*>(server)->on_request(connection, url, method) != 0 ? MHD_YES
                                                                                          : MHD_NO;
    }

    static void on_connection(void* server, MHD_Connection* /*connection*/, void** /*socket*/,
                              MHD_ConnectionNotificationCode code)
    {
        static_cast<web_server*>(server)->on_connection(code == MHD_CONNECTION_NOTIFY_STARTED);
    }

    // What the stream's reader is sent next; with nothing waiting, the
    // connection sleeps until a beat or a change wakes it.
    static ssize_t read_stream(void* reader, std::uint64_t /*position*/, char* into,
                               std::size_t most)
    {
        auto* const stream = static_cast<web_server::stream*>(reader);
        if (stream->dropped)
            return MHD_CONTENT_READER_END_WITH_ERROR;
        // The buffer is emptied only here, when all of it has been taken, so offsets into it stay
        // valid between calls. `suspended` records that the connection sleeps, as resume_waiting
        // and the destructor may wake only one that does.
        if (stream->left() == 0) {
            stream->waiting.clear();
            stream->taken = 0;
            stream->suspended = true;
            MHD_suspend_connection(stream->connection);
            return 0;
        }
        // With 20000 bytes left and room for 16384, this call gives 16384 and the next one 3616.
        std::size_t const given = std::min(most, stream->left());
        std::memcpy(into, stream->waiting.data() + stream->taken, given);
        stream->taken += given;
        return static_cast<ssize_t>(given);
    }

    // Called by the library when it lets go of the stream's response. The stream is erased here,
    // so the pointer must not be used afterwards.
    static void end_stream(void* reader)
    {
        auto* const stream = static_cast<web_server::stream*>(reader);
        stream->server->forget(stream);
    }
};

bool serves_web_pages()
{
    return true;
}

result<std::unique_ptr<served_page>> open_web_page(http_address where, heart& beats,
                                                   loop_guest::clock::time_point began,
                                                   reading_text json_of)
{
    auto opened = web_server::open(std::move(where), beats, began, std::move(json_of));
    if (!opened)
        return failure{opened.why()};
    return std::unique_ptr<served_page>(std::move(*opened));
}

result<std::unique_ptr<web_server>> web_server::open(http_address where, heart& beats,
                                                     clock::time_point began, reading_text json_of)
{
    // This comes before `where` is moved into the server, since it writes the real port there:
    // url() and the check of the Host header both need that port rather than 0.
    auto const listening = open_listening_socket(where);
    if (!listening)
        return failure{listening.why()};
    std::unique_ptr<web_server> server(
        new web_server(std::move(where), beats, began, std::move(json_of)));
    // The daemon starts no thread of its own; it works when MHD_run is called. It admits a quarter
    // more connections than most_connections, so that those in excess can be told to try again:
    // were the limit 64, it would admit 80.
    server->daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &web_callbacks::on_request,
        server.get(), MHD_OPTION_LISTEN_SOCKET, *listening, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(most_connections + most_connections / 4),
        MHD_OPTION_CONNECTION_TIMEOUT, request_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        request_memory, MHD_OPTION_NOTIFY_CONNECTION, &web_callbacks::on_connection, server.get(),
        MHD_OPTION_END);
    // Only a daemon that did not start leaves the listening socket to be closed here. Once started
    // it owns the socket, and on a later failure the server's destructor stops it.
    if (server->daemon_ == nullptr) {
        close(*listening);
        return failure{"--http: the web server cannot start at "
                       + authority_of(server->where_.host, server->where_.port)};
    }
    MHD_DaemonInfo const* const info =
        MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    server->epoll_ = info != nullptr ? info->epoll_fd : -1;
    // The page's text lasts as long as the program, so it is not copied, and this one response
    // serves each request for the page.
    server->page_ = MHD_create_response_from_buffer(
        page_html.size(), const_cast<char*>(page_html.data()), MHD_RESPMEM_PERSISTENT);
    if (server->epoll_ < 0 || server->page_ == nullptr)
        return failure{"--http: the web server cannot start"};
    std::ignore =
        MHD_add_response_header(server->page_, "Content-Type", "text/html; charset=utf-8");
    std::ignore = MHD_add_response_header(server->page_, "Cache-Control", "no-cache");
    std::ignore = MHD_add_response_header(server->page_, "Content-Security-Policy", page_policy);
    add_common_headers(server->page_);
    // Done last, when no step is left that can fail, so the heart is not given a server that is
    // about to be destroyed.
    beats.listen(*server);
    return server;
}

// The wall time of the service's start is worked out once, as the present less the time run so
// far: 5 s into the run at 12:00:05, it is 12:00:00. Beats are dated from it, so a later change of
// the system's time does not put them out of step with each other.
web_server::web_server(http_address where, heart& beats, clock::time_point began,
                       reading_text json_of)
    : where_(std::move(where)), beats_(beats), began_(began),
      began_on_wall_(
          std::chrono::system_clock::now()
          - std::chrono::duration_cast<std::chrono::system_clock::duration>(clock::now() - began)),
      json_of_(std::move(json_of))
{
}

web_server::~web_server()
{
    // The library may be stopped only with no connection asleep.
    for (stream& open : streams_)
        if (std::exchange(open.suspended, false))
            MHD_resume_connection(open.connection);
    // Stopping the daemon ends the streams still open, and their end_stream calls reach forget().
    // That must happen while streams_ still exists, so it cannot be left to the destruction of the
    // members.
    if (daemon_ != nullptr)
        MHD_stop_daemon(daemon_);
    if (page_ != nullptr)
        MHD_destroy_response(page_);
}

std::string web_server::url() const
{
    return "http://" + authority_of(where_.host, where_.port) + "/";
}

// Does what work is ready, without blocking. The library's callbacks run within this call, in the
// caller's thread.
void web_server::read_input()
{
    std::ignore = MHD_run(daemon_);
}

// The earliest of up to three times: the library's own, the next keep-alive and the reading's next
// change by itself. With no stream open there is nobody to tell, and only the library's counts.
std::optional<loop_guest::clock::time_point> web_server::next_deadline() const
{
    std::optional<clock::time_point> due;
    auto const now = clock::now();
    MHD_UNSIGNED_LONG_LONG wait_ms = 0;
    if (MHD_get_timeout(daemon_, &wait_ms) == MHD_YES)
        due = now + std::chrono::milliseconds(wait_ms);
    if (streams_.empty())
        return due;
    // From here on `due` holds a value, which the dereference below relies on.
    due = due ? std::min(*due, keep_alive_due_) : keep_alive_due_;
    if (auto const change_s = beats_.next_change_s()) {
        auto const change =
            began_
            + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*change_s))
            + just_after;
        // A change already past is left out; as a deadline it would wake the loop again and again
        // without a wait.
        if (change > now)
            due = std::min(*due, change);
    }
    return due;
}

void web_server::after_turn()
{
    // The library's own deadlines, such as a request that is slow to come,
    // are kept only as it runs.
    MHD_UNSIGNED_LONG_LONG wait_ms = 0;
    if (MHD_get_timeout(daemon_, &wait_ms) == MHD_YES && wait_ms == 0)
        std::ignore = MHD_run(daemon_);
    if (streams_.empty())
        return;
    // The order matters. A change sent here moves the keep-alive on, so no needless comment
    // follows it, and the streams are woken last, when all that this turn has for them is in
    // place.
    look_at_reading();
    if (clock::now() >= keep_alive_due_)
        send(keep_alive_comment());
    resume_waiting();
}

double web_server::elapsed_s() const
{
    return std::chrono::duration<double>(clock::now() - began_).count();
}

// `at_s` counts seconds from the service's start: 2.5 with a start at 1000000 ms gives 1002500.
std::int64_t web_server::wall_ms(double at_s) const
{
    auto const at = began_on_wall_
                    + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(at_s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

void web_server::on_beat(beat const& entered)
{
    timed_beat const timed{wall_ms(entered.at_s), entered};
    history_.push_back(timed);
    auto const span_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(history_span).count();
    // The beat just added is not older than itself less the span, so the loop stops at it at the
    // latest and front() is not called on an empty history.
    while (history_.size() > history_most || history_.front().at_ms < timed.at_ms - span_ms)
        history_.pop_front();
    // The history is kept even with no stream open, for a page that connects later.
    if (streams_.empty())
        return;
    // A beat is a measurement: the state that says so comes first.
    if (state_told_ != reading::state::measuring) {
        // Recorded as told, so that look_at_reading does not send the same state again.
        state_told_ = reading::state::measuring;
        send(state_event(state_told_));
    }
    send(beat_event(timed));
}

// Sends only what differs from what the streams were last told. It records the new value even when
// no stream is open, since answer_stream builds its opening events from these records.
void web_server::look_at_reading()
{
    reading const now = beats_.reading_at(elapsed_s());
    if (now.now != state_told_) {
        state_told_ = now.now;
        send(state_event(now.now));
    }
    // A reading without a battery level sends nothing and leaves the last known level in place.
    if (now.battery && now.battery != battery_told_) {
        battery_told_ = now.battery;
        send(battery_event(*now.battery));
    }
}

// Each stream takes the event, unless so much already waits for it that
// its reader has stopped reading: that one is dropped.
void web_server::send(std::string const& event)
{
    // Any event keeps a stream alive, so the next keep-alive is counted from the latest one.
    keep_alive_due_ = clock::now() + keep_alive_every;
    for (stream& open : streams_) {
        if (open.dropped)
            continue;
        // Only bytes not yet taken count, and an event that fills the bound exactly is still
        // accepted.
        if (open.left() + event.size() > most_waiting) {
            // The stream is marked, not erased: the library still holds a pointer to it, and
            // end_stream removes it later. A new string gives the memory back, where clear() could
            // keep it.
            open.dropped = true;
            open.waiting = std::string();
            open.taken = 0;
            // The library closes a socket that fails; one whose reader
            // reads nothing would only time out.
            if (auto const* info =
                    MHD_get_connection_info(open.connection, MHD_CONNECTION_INFO_CONNECTION_FD))
                std::ignore = shutdown(info->connect_fd, SHUT_RDWR);
            changes_.tell("web: dropped a stream whose reader took nothing",
                          " while " + std::to_string(most_waiting / 1024) + " KiB waited");
            continue;
        }
        // Nothing is sent yet: read_stream takes these bytes once the library runs, after
        // resume_waiting has woken a sleeping connection.
        open.waiting.append(event);
    }
}

void web_server::resume_waiting()
{
    bool resumed = false;
    for (stream& open : streams_)
        if (open.suspended && (open.left() > 0 || open.dropped)) {
            // A dropped stream is woken too, so that read_stream can report its end. The flag is
            // cleared first, for read_stream sets it anew when the connection next sleeps.
            open.suspended = false;
            MHD_resume_connection(open.connection);
            resumed = true;
        }
    // The library acts on woken connections only when run. That stays outside the loop because it
    // may call forget(), which erases from the list being walked.
    if (resumed)
        std::ignore = MHD_run(daemon_);
    changes_.tell_held();
}

void web_server::on_connection(bool opened)
{
    if (opened)
        ++connections_;
    else if (connections_ > 0)
        --connections_;
}

int web_server::on_request(MHD_Connection* connection, char const* url, char const* method)
{
    std::string_view const asked(method);
    bool const head = asked == MHD_HTTP_METHOD_HEAD;
    if (!head && asked != MHD_HTTP_METHOD_GET)
        return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "Allow",
                           "GET, HEAD");
    char const* const host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    // A request without a Host header is refused as well. The check stands before the paths, so
    // neither the page nor a reading is given out under another name.
    if (host == nullptr || !host_allowed(host, where_))
        return answer_text(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                           "this server answers only to its own address\n");
    // The asking connection is already in the count. While the count is over the limit, a request
    // on an older connection is turned away too, but streams already open go on.
    if (connections_ > most_connections)
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                           "too many connections; try again soon\n", "Retry-After", "5");
    std::string_view const path(url);
    // Queued directly, because queued() would give up the reference that the server keeps for
    // later requests.
    if (path == "/")
        return MHD_queue_response(connection, MHD_HTTP_OK, page_);
    if (path == "/reading")
        return answer_body(connection, MHD_HTTP_OK, json_of_(beats_.reading_at(elapsed_s())) + "\n",
                           "application/json");
    if (path == "/events")
        return answer_stream(connection, head);
    return answer_text(connection, MHD_HTTP_NOT_FOUND, "not found: /, /events and /reading are\n");
}

int web_server::answer_stream(MHD_Connection* connection, bool head)
{
    MHD_Response* response = nullptr;
    stream* opened = nullptr;
    // A HEAD request gets the same headers with an empty body, and no stream is kept for it.
    if (head) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        // Made before the response, which needs its address for the callbacks. It stands last in
        // the list, so pop_back can take it away if no response is made.
        opened = &streams_.emplace_back(stream{this, connection, {}, 0, false, false});
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block,
                                                     &web_callbacks::read_stream, opened,
                                                     &web_callbacks::end_stream);
    }
    if (response == nullptr) {
        if (opened != nullptr)
            streams_.pop_back();
        return MHD_NO;
    }
    std::ignore = MHD_add_response_header(response, "Content-Type", event_stream_type);
    std::ignore = MHD_add_response_header(response, "Cache-Control", "no-store");
    add_common_headers(response);
    if (opened != nullptr) {
        // The streams open already are told first of a change since the
        // last turn, and the new one begins where they are.
        look_at_reading();
        // Copied because opening_events takes a span, which needs the beats side by side in
        // memory.
        std::vector<timed_beat> const history(history_.begin(), history_.end());
        // Assigned rather than appended: the new stream is already in the list, so look_at_reading
        // may have sent it a change that these opening events include.
        opened->waiting = opening_events(state_told_, battery_told_, history);
        // With no streams the deadline is not kept up and may be long past, so the first stream
        // starts it afresh.
        if (streams_.size() == 1)
            keep_alive_due_ = clock::now() + keep_alive_every;
        std::ignore =
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, stream_timeout_s);
        // What waits for a reader waits here, in its bound, not in the
        // system's buffers, which grow to megabytes.
        if (auto const* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            std::ignore = setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &stream_socket_buffer,
                                     sizeof stream_socket_buffer);
    }
    // If queueing fails, giving up the response's last reference calls end_stream, which erases
    // the stream; `opened` must not be used after this.
    return queued(connection, MHD_HTTP_OK, response);
}

void web_server::forget(stream* ended)
{
    // Streams are told apart by address, as their contents may be equal.
    std::erase_if(streams_, [ended](stream const& open) { return &open == ended; });
}
