// SPDX-License-Identifier: MIT
#pragma once

#include "service_exchange.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>

// One reply as it lies in the pipe: a client's single read takes it whole.
using reply_record = std::array<char, reply_limit>;

// The reply pipe, seen from the service that holds both its ends. Every
// reply goes in whole, in one write; replies that do not fit wait in a
// queue until clients make room. A reply that no client takes within the
// age bound is withdrawn, oldest first, so that no later client is handed
// an old one; what a stray reader leaves of a torn record is removed, so
// that the records after it stay whole.
class reply_queue {
public:
    using clock = std::chrono::steady_clock;

    reply_queue(int reader, int writer, clock::duration max_age);

    // Makes the pipe as large as the system allows; returns how many
    // records it holds.
    std::size_t enlarge();
    void add(reply_record const& record);
    // Notes what clients took, repairs and withdraws, and writes what
    // waits while there is room.
    void maintain();

    [[nodiscard]] int writer() const { return writer_; }
    [[nodiscard]] bool waits_for_room() const { return !waiting_.empty(); }
    // Nothing in the pipe and nothing waiting.
    [[nodiscard]] bool empty() const { return waiting_.empty() && in_pipe_.empty(); }
    // How long maintain() may wait before there is something to do; -1 for
    // as long as it likes.
    [[nodiscard]] int next_check_ms() const;

    // What was withdrawn or torn since the last call.
    struct mishaps {
        std::size_t withdrawn = 0;
        std::size_t torn = 0;
    };
    [[nodiscard]] bool had_mishaps() const { return mishaps_.withdrawn > 0 || mishaps_.torn > 0; }
    [[nodiscard]] mishaps take_mishaps();

private:
    [[nodiscard]] std::size_t unread_bytes() const;
    void forget_taken();
    void write_waiting(clock::time_point now);

    int reader_;
    int writer_;
    clock::duration max_age_;
    // When each record still in the pipe went in, oldest first.
    std::deque<clock::time_point> in_pipe_;
    std::deque<reply_record> waiting_;
    reply_record last_written_{};
    mishaps mishaps_;
};
