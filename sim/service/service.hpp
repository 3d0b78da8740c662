// SPDX-License-Identifier: MIT
#pragma once

#include "base/loop_guest.hpp"
#include "base/notices.hpp"
#include "base/result.hpp"
#include "heart/heart.hpp"
#include "service/event_sources.hpp"
#include "service/named_pipe.hpp"
#include "service/reply_format.hpp"
#include "service/reply_queue.hpp"
#include "service/request_stream.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

// Answers every request on the request pipe with the heart's reading at
// its time, until `count` replies are made, a stop signal comes or a live
// source ends. On the first signal, the requests already in the pipe are
// still answered and the clients get a grace period to take their replies;
// a second ends it at once.
class service {
public:
    using clock = std::chrono::steady_clock;
    // A live source that ended stops the service as a signal does.
    enum class ending { stopped, counted_out, source_ended };

    struct parts {
        named_pipe const& requests;
        named_pipe const& reply;
        heart& beats;
        // What a reply says of the heart's reading.
        reply_format const& format;
        // The same source as the loop waits on it, if it is live.
        live_source* live;
        notices& log;
        // The stop signals' descriptor.
        int signals;
        // When serving began, the zero of the heart's clock.
        clock::time_point began;
        // What else the loop waits on, such as the web server.
        std::span<loop_guest* const> guests = {};
    };
    // With `step_s`, request k is answered at k times it; else on the clock.
    // A reply that no client takes within `max_age` is renewed with the
    // reading of that moment.
    service(parts serving, reply_queue::clock::duration max_age, std::optional<std::uint64_t> count,
            std::optional<double> step_s);
    service(service const&) = delete;
    service& operator=(service const&) = delete;

    [[nodiscard]] result<ending> run();

private:
    [[nodiscard]] bool wanted() const { return !count_ || answered_ < *count_; }
    // The ending that has come, if one has.
    [[nodiscard]] std::optional<ending> ending_due() const;
    // The earliest of the deadlines: a reply's age, the stop's grace, a live
    // source's next look; none while there is none, and the loop sleeps.
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const;
    [[nodiscard]] double elapsed_s() const;
    // The reply that goes into the pipe now: request k's on the virtual
    // clock, the current reading on the real one, for a new reply or one
    // that is renewed.
    [[nodiscard]] reply_record next_reply(std::optional<reply_record> const& renewing);
    void read_requests();
    void answer(std::size_t requests);
    void maintain_replies();
    void on_stop_signal();
    void begin_stop(ending why);

    parts parts_;
    reply_queue replies_;
    std::optional<std::uint64_t> count_;
    std::optional<double> step_s_;
    event_sources sources_;
    request_stream stream_;
    // What one read of the request pipe takes, kept rather than cleared
    // for each read.
    std::array<char, 4096> request_bytes_{};
    std::uint64_t answered_ = 0;
    std::uint64_t made_ = 0;
    // Where the service is in its life: taking requests; answering the last
    // of --count; stopping, answering what was asked before the stop until
    // `stop_by_`; or stopping at once, at a second stop signal.
    enum class phase { serving, counted_out, stopping, stopping_now };
    phase phase_ = phase::serving;
    // Why it stops, and by when, once it stops.
    ending stopped_for_ = ending::stopped;
    clock::time_point stop_by_{};
    [[nodiscard]] bool stopping() const
    {
        return phase_ == phase::stopping || phase_ == phase::stopping_now;
    }
};
