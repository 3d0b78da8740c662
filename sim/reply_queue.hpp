// SPDX-License-Identifier: MIT
#pragma once

#include "service_exchange.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

// One reply as it lies in the pipe: a client's single read takes it whole.
using reply_record = std::array<char, reply_limit>;

// The reply pipe, seen from the service that holds both its ends. Every
// reply goes in whole, in one write; replies that do not fit are owed until
// clients make room, and each is made only as it goes in, so that it is as
// fresh as one that fitted at once. What is owed is a count, with a bound
// of a few pipe-fulls, beyond which the service takes no more requests. A
// reply that no client takes within the age bound is withdrawn, oldest
// first, so that no later client is handed an old one; what a stray reader
// leaves of a torn record is removed, so that the records after it stay
// whole.
class reply_queue {
public:
    using clock = std::chrono::steady_clock;

    // `make` gives the reply that goes into the pipe next.
    reply_queue(int reader, int writer, clock::duration max_age,
                std::function<reply_record()> make);

    // Makes the pipe as large as the system allows; returns how many
    // records it holds.
    std::size_t enlarge();
    // One more reply is owed.
    void add();
    // Owes as many replies as it may; the service takes no more requests.
    [[nodiscard]] bool full() const { return owed_ >= most_owed_; }
    // Notes what clients took, repairs and withdraws, and writes what
    // waits while there is room.
    void maintain();

    [[nodiscard]] int writer() const { return writer_; }
    [[nodiscard]] bool waits_for_room() const { return owed_ > 0; }
    // Nothing in the pipe and nothing owed.
    [[nodiscard]] bool empty() const { return owed_ == 0 && in_pipe_.empty(); }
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
    void write_owed(clock::time_point now);

    int reader_;
    int writer_;
    clock::duration max_age_;
    // When each record still in the pipe went in, oldest first.
    std::deque<clock::time_point> in_pipe_;
    std::function<reply_record()> make_;
    std::size_t owed_ = 0;
    std::optional<reply_record> unsent_;
    clock::time_point unsent_made_{};
    std::size_t most_owed_;
    mishaps mishaps_;
};
