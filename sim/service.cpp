// SPDX-License-Identifier: MIT
#include "service.hpp"

#include "request_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using clock = std::chrono::steady_clock;

// While idle, the heart still beats: its beats are taken this often.
constexpr int idle_beat_ms = 1000;
// Counted from the first stop signal: unread replies get this long to be taken before serve
// returns anyway.
constexpr auto stop_grace = std::chrono::seconds(1);

// Rounds to the nearest whole beat, so 71.6 becomes "72 bpm"; the bytes after the text stay zero
// because the record starts out value-initialized.
reply_record record_of(double bpm)
{
    reply_record record{};
    std::string const text = std::to_string(std::lround(bpm)) + " bpm";
    std::copy(text.begin(), text.end(), record.begin());
    return record;
}

std::string counted(std::size_t count, char const* one, char const* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Joins the parts that apply: one torn and two withdrawn give "removed what stray readers left of
// 1 torn reply; withdrew 2 replies that no client took in time". With both counts at zero the text
// is empty.
std::string notice_of(reply_queue::mishaps const& mishaps)
{
    std::string text;
    if (mishaps.torn > 0)
        text = "removed what stray readers left of "
               + counted(mishaps.torn, "torn reply", "torn replies");
    if (mishaps.withdrawn > 0)
        text += (text.empty() ? "withdrew " : "; withdrew ")
                + counted(mishaps.withdrawn, "reply", "replies") + " that no client took in time";
    return text;
}

// A negative wait means no limit and is passed over, while 0 counts as a real wait: {-1, 1000,
// 250} gives 250. If all are negative the result is -1, which poll takes as waiting without end.
int shortest_wait(std::initializer_list<int> waits_ms)
{
    int shortest = -1;
    for (int const wait : waits_ms)
        if (wait >= 0 && (shortest < 0 || wait < shortest))
            shortest = wait;
    return shortest;
}

} // namespace

int watch_stop_signals()
{
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int const number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopping, number);
    // The signals must be blocked before the descriptor can report them; unblocked, their default
    // action would end the process.
    if (sigprocmask(SIG_BLOCK, &stopping, nullptr) != 0 || std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return -1;
    return signalfd(-1, &stopping, SFD_CLOEXEC);
}

void serve(named_pipe const& requests, reply_queue& replies, beat_source& heart,
           settings const& chosen, int signals, notices& log)
{
    auto const began = clock::now();
    auto const elapsed_s = [&] {
        return std::chrono::duration<double>(clock::now() - began).count();
    };
    request_stream stream;
    std::uint64_t answered = 0;
    auto const wanted = [&] { return !chosen.count || answered < *chosen.count; };

    // Reads whatever the request pipe holds now and answers it.
    auto const take_requests = [&] {
        std::array<char, 4096> bytes{};
        ssize_t got = 0;
        // Draining ends when read finds nothing, so the reader has to be non-blocking. Testing
        // wanted() first leaves further bytes in the pipe once the count is reached.
        while (wanted() && (got = read(requests.reader(), bytes.data(), bytes.size())) > 0) {
            auto const taken = stream.feed(std::span(bytes.data(), static_cast<std::size_t>(got)));
            if (taken.dropped > 0)
                log.tell("dropped " + std::to_string(taken.dropped)
                         + " bytes that are not a request");
            for (std::size_t i = 0; i < taken.requests && wanted(); ++i) {
                ++answered;
                // With a fixed step, time follows the number of requests, not the clock: at a step
                // of 0.5 the third request is read at 1.5 s. The count was raised just before, so
                // the first falls at one step, not at zero.
                double const at_s =
                    chosen.step_s ? static_cast<double>(answered) * *chosen.step_s : elapsed_s();
                replies.add(record_of(heart.reading_at(at_s)));
            }
        }
    };

    bool taking = true;
    std::optional<clock::time_point> stop_by;
    for (;;) {
        taking = taking && wanted();
        if (!taking && replies.empty())
            return;
        int stop_wait_ms = -1;
        if (stop_by) {
            // Rounded up, so that 0.4 ms left still waits 1 ms and zero is reached only once the
            // grace period is over.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(*stop_by - clock::now());
            if (left.count() <= 0)
                return;
            stop_wait_ms = static_cast<int>(left.count());
        }
        // poll skips entries with a negative descriptor and leaves their revents at zero. Room is
        // watched for only while a reply needs it, since a writable pipe would otherwise end every
        // wait at once. The tests below rely on this order.
        std::array<pollfd, 3> watched{{
            {signals, POLLIN, 0},
            {taking ? requests.reader() : -1, POLLIN, 0},
            {replies.waits_for_room() ? replies.writer() : -1, POLLOUT, 0},
        }};
        int const timeout_ms = shortest_wait(
            {replies.next_check_ms(), chosen.step_s ? -1 : idle_beat_ms, stop_wait_ms});
        if (poll(watched.data(), watched.size(), timeout_ms) < 0 && errno != EINTR) {
            log.tell(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            signalfd_siginfo signal{};
            // Takes the signal off the descriptor; left there, it would look like a second one on
            // the next turn.
            std::ignore = read(signals, &signal, sizeof signal);
            if (stop_by)
                return;
            // Requests already delivered are answered; later ones are not.
            if (taking)
                take_requests();
            taking = false;
            stop_by = clock::now() + stop_grace;
        }
        if (taking && (watched[1].revents & POLLIN) != 0)
            take_requests();
        // Under a fixed step the heart moves only through the requests' own times, which clock
        // time must not mix with.
        if (!chosen.step_s)
            heart.advance_to(elapsed_s());
        replies.maintain();
        // Mishaps are counted in the queue until a notice can tell them.
        if (replies.had_mishaps() && log.ready())
            log.tell(notice_of(replies.take_mishaps()));
    }
}
