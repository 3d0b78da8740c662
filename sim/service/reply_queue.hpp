// SPDX-License-Identifier: MIT
#pragma once

#include "wire_format.hpp"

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
// reply that no client takes within the age bound is taken out, oldest
// first, and renewed, so that a slow reader still gets one and no reader an
// old one; one that has been renewed for `surplus_ages` age bounds without
// a client, such as the reply of a client that was killed, is withdrawn.
// What a stray reader leaves of a torn record is removed, so that the
// records after it stay whole.
class reply_queue {
public:
    using clock = std::chrono::steady_clock;

    // How many age bounds a reply is renewed for before it is withdrawn.
    static constexpr int surplus_ages = 5;

    // `make` gives the reply that goes into the pipe next, renewing the one
    // it is given, if any.
    using maker = std::function<reply_record(std::optional<reply_record> const& renewing)>;
    reply_queue(int reader, int writer, clock::duration max_age, maker make);

    // Makes the pipe as large as the system allows; returns how many
    // records it holds.
    std::size_t enlarge();
    // One more reply is owed.
    void add();
    // Owes as many replies as it may; the service takes no more requests.
    [[nodiscard]] bool full() const { return owed_ + renewals_.size() >= most_owed_; }
    // Notes what clients took, repairs and withdraws, and writes what
    // waits while there is room.
    void maintain();

    [[nodiscard]] int writer() const { return writer_; }
    [[nodiscard]] bool waits_for_room() const { return owed_ > 0 || !renewals_.empty(); }
    // Nothing in the pipe and nothing owed, as the pipe is now.
    [[nodiscard]] bool empty() const;
    // When maintain() has something to do at the latest; none while it has
    // nothing to watch.
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const;

    // What was renewed, withdrawn or torn since the last call.
    struct mishaps {
        std::size_t renewed = 0;
        std::size_t withdrawn = 0;
        std::size_t torn = 0;
    };
    // Renewals are routine; only the others are told.
    [[nodiscard]] bool had_mishaps() const { return mishaps_.withdrawn > 0 || mishaps_.torn > 0; }
    [[nodiscard]] mishaps drain_mishaps();

private:
    [[nodiscard]] std::size_t unread_bytes() const;
    void forget_taken();
    void forget_taken_of(std::size_t unread);
    void write_owed(clock::time_point now);
    void withdraw_expired(clock::time_point now);

    // A record in the pipe: when it went in, and when its first version did.
    struct placed {
        clock::time_point written;
        clock::time_point first_written;
    };
    // A reply to renew, and when its first version went in.
    struct renewal {
        reply_record record;
        clock::time_point first_written;
    };

    int reader_;
    int writer_;
    clock::duration max_age_;
    // The records still in the pipe, oldest first.
    std::deque<placed> in_pipe_;
    maker make_;
    // Renewals go in before the replies owed to new requests.
    std::deque<renewal> renewals_;
    std::size_t owed_ = 0;
    std::optional<reply_record> unsent_;
    clock::time_point unsent_made_{};
    clock::time_point unsent_first_{};
    // How many records the pipe holds.
    std::size_t pipe_records_;
    std::size_t most_owed_;
    mishaps mishaps_;
    // When what clients took is looked at next.
    clock::time_point next_watch_{};
};
