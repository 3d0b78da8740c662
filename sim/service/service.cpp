// SPDX-License-Identifier: MIT
#include "service/service.hpp"

#include "base/messages.hpp"
#include "service/service_manager.hpp"
#include "service/stop_signals.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <tuple>

#include <unistd.h>

namespace {

constexpr auto stop_grace = std::chrono::seconds(1);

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

using deadline = std::optional<service::clock::time_point>;

// The earliest of the deadlines that are set.
deadline earliest(std::initializer_list<deadline> deadlines)
{
    deadline first;
    for (deadline const& due : deadlines)
        if (due && (!first || *due < *first))
            first = due;
    return first;
}

} // namespace

service::service(parts serving, reply_queue::clock::duration max_age,
                 std::optional<std::uint64_t> count, std::optional<double> step_s)
    : parts_(serving), replies_(serving.reply.reader(), serving.reply.writer(), max_age,
                                [this](auto const& renewing) { return next_reply(renewing); }),
      count_(count), step_s_(step_s)
{
    std::ignore = replies_.enlarge();
    if (!wanted())
        phase_ = phase::counted_out;
    sources_.add({[this] { return parts_.signals; }, event_sources::always(POLLIN),
                  [this] { on_stop_signal(); }});
    if (parts_.live != nullptr)
        sources_.add({[this] { return parts_.live->descriptor(); },
                      [this] { return parts_.live->events(); },
                      [this] { parts_.live->read_input(elapsed_s()); }});
    for (loop_guest* const guest : parts_.guests)
        sources_.add({[guest] { return guest->descriptor(); }, [guest] { return guest->events(); },
                      [guest] { guest->read_input(); }});
    // Beyond what the reply queue may owe, requests wait in their pipe.
    sources_.add({[this] {
                      return phase_ == phase::serving && !replies_.full() ? parts_.requests.reader()
                                                                          : -1;
                  },
                  event_sources::always(POLLIN), [this] { read_requests(); }});
    // Room in the reply pipe lets what waits in the queue in;
    // maintain_replies() writes it.
    sources_.add({[this] { return replies_.waits_for_room() ? replies_.writer() : -1; },
                  event_sources::always(POLLOUT), [] {}});
}

result<service::ending> service::run()
{
    for (;;) {
        if (auto const ended = ending_due())
            return *ended;
        if (auto waited = sources_.wait(next_deadline()); !waited)
            return failure{waited.why()};
        if (!step_s_)
            parts_.beats.advance_to(elapsed_s());
        for (loop_guest* const guest : parts_.guests)
            guest->after_turn();
        if (parts_.live != nullptr && parts_.live->ended() && !stopping())
            begin_stop(ending::source_ended);
        maintain_replies();
    }
}

std::optional<service::ending> service::ending_due() const
{
    if (phase_ == phase::stopping_now || (phase_ == phase::stopping && clock::now() >= stop_by_))
        return stopped_for_;
    if (phase_ != phase::serving && replies_.empty())
        return stopping() ? stopped_for_ : ending::counted_out;
    return std::nullopt;
}

std::optional<service::clock::time_point> service::next_deadline() const
{
    // A beat train is a function of the time and needs no wake-up of its
    // own: while nothing is owed or looked for, the loop sleeps.
    deadline const live_look = parts_.live != nullptr ? parts_.live->next_deadline() : deadline();
    deadline const stop = stopping() ? deadline(stop_by_) : deadline();
    deadline due = earliest({replies_.next_deadline(), stop, live_look});
    for (loop_guest const* const guest : parts_.guests)
        due = earliest({due, guest->next_deadline()});
    return due;
}

reply_record service::next_reply(std::optional<reply_record> const& renewing)
{
    // On the virtual clock a reply's reading belongs to its request.
    if (step_s_ && renewing)
        return *renewing;
    ++made_;
    double const at_s = step_s_ ? static_cast<double>(made_) * *step_s_ : elapsed_s();
    return parts_.format.reply_of(parts_.beats.reading_at(at_s));
}

double service::elapsed_s() const
{
    return std::chrono::duration<double>(clock::now() - parts_.began).count();
}

// Reads whatever the request pipe holds now and answers it.
void service::read_requests()
{
    if (phase_ != phase::serving)
        return;
    auto& bytes = request_bytes_;
    // A read that leaves room in the buffer has emptied the pipe: no second
    // one is made only to be told so.
    for (auto got = static_cast<ssize_t>(bytes.size());
         got == static_cast<ssize_t>(bytes.size()) && wanted() && !replies_.full();) {
        got = read(parts_.requests.reader(), bytes.data(), bytes.size());
        if (got <= 0)
            return;
        auto const taken = stream_.feed(std::span(bytes.data(), static_cast<std::size_t>(got)));
        if (taken.dropped > 0)
            parts_.log.tell("dropped " + std::to_string(taken.dropped)
                            + " bytes that are not a request");
        answer(taken.requests);
    }
}

void service::answer(std::size_t requests)
{
    for (std::size_t i = 0; i < requests && wanted(); ++i) {
        ++answered_;
        replies_.add();
    }
    if (phase_ == phase::serving && !wanted())
        phase_ = phase::counted_out;
}

void service::maintain_replies()
{
    replies_.maintain();
    // Mishaps are counted in the queue until a notice can tell them.
    if (replies_.had_mishaps() && parts_.log.ready())
        parts_.log.tell(notice_of(replies_.drain_mishaps()));
}

void service::on_stop_signal()
{
    read_stop_signal(parts_.signals);
    if (stopping())
        phase_ = phase::stopping_now;
    else
        begin_stop(ending::stopped);
}

// Requests already delivered are answered; later ones are not.
void service::begin_stop(ending why)
{
    stopped_for_ = why;
    tell_service_manager_stopping();
    read_requests();
    phase_ = phase::stopping;
    stop_by_ = clock::now() + stop_grace;
}
