// SPDX-License-Identifier: MIT
#include "service/reply_queue.hpp"

#include <algorithm>
#include <fstream>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr auto record_size = static_cast<ssize_t>(std::tuple_size_v<reply_record>);
// A stray reader's bite out of a record is seen within this time.
constexpr auto watch_every = std::chrono::seconds(1);
constexpr int default_pipe_size = 65536;
// How many pipe-fulls may be owed.
constexpr std::size_t owed_pipes = 4;

// A pipe keeps whole records within each page of its buffer.
std::size_t records_in(int pipe_size)
{
    auto const page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return static_cast<std::size_t>(pipe_size) / page * (page / record_size);
}

} // namespace

reply_queue::reply_queue(int reader, int writer, clock::duration max_age, maker make)
    : reader_(reader), writer_(writer), max_age_(max_age), make_(std::move(make)),
      pipe_records_(records_in(default_pipe_size)), most_owed_(owed_pipes * pipe_records_)
{
}

std::size_t reply_queue::enlarge()
{
    int largest = default_pipe_size;
    std::ifstream("/proc/sys/fs/pipe-max-size") >> largest;
    // An unprivileged user may be held below the system's largest size.
    for (int size = largest; size > default_pipe_size; size /= 2)
        if (fcntl(writer_, F_SETPIPE_SZ, size) >= 0)
            break;
    int const size = fcntl(writer_, F_GETPIPE_SZ);
    if (size <= 0)
        return 0;
    pipe_records_ = records_in(size);
    most_owed_ = owed_pipes * pipe_records_;
    return pipe_records_;
}

void reply_queue::add()
{
    ++owed_;
    write_owed(clock::now());
}

std::size_t reply_queue::unread_bytes() const
{
    int unread = 0;
    return ioctl(reader_, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

bool reply_queue::empty() const
{
    return !waits_for_room() && (in_pipe_.empty() || unread_bytes() == 0);
}

// Clients take the oldest records first.
void reply_queue::forget_taken()
{
    forget_taken_of(unread_bytes());
}

void reply_queue::forget_taken_of(std::size_t unread)
{
    while (in_pipe_.size() > unread / record_size)
        in_pipe_.pop_front();
}

// What clients took is looked at once a watch, with one call, and not at all
// while nothing is in the pipe: a request costs the service no call of
// upkeep of its own. It is looked at before the oldest record is taken for
// expired, which clients may have taken since.
void reply_queue::maintain()
{
    auto const now = clock::now();
    if (!in_pipe_.empty() && (now >= next_watch_ || now - in_pipe_.front().written > max_age_)) {
        next_watch_ = now + watch_every;
        std::size_t const unread = unread_bytes();
        if (auto const torn = static_cast<ssize_t>(unread % record_size); torn != 0) {
            // A reader took the start of the oldest record; the rest of it
            // goes, and a whole record takes its place for the client still
            // waiting.
            reply_record scratch{};
            std::ignore = read(reader_, scratch.data(), static_cast<std::size_t>(torn));
            ++mishaps_.torn;
            ++owed_;
        }
        forget_taken_of(unread - unread % record_size);
    }
    withdraw_expired(now);
    write_owed(now);
}

void reply_queue::withdraw_expired(clock::time_point now)
{
    auto const surplus_life = surplus_ages * max_age_;
    while (!in_pipe_.empty() && now - in_pipe_.front().written > max_age_) {
        std::size_t const before = in_pipe_.size();
        renewal taken{{}, in_pipe_.front().first_written};
        if (read(reader_, taken.record.data(), taken.record.size()) != record_size) {
            forget_taken();
            continue;
        }
        // Clients may have read in the meantime: of the records that left,
        // the service took one; if any of them was still fresh, it may have
        // been that one, and a client may be waiting for it.
        std::size_t const left = before - std::min(before, unread_bytes() / record_size);
        bool fresh_left = false;
        for (std::size_t i = 0; i < left && !in_pipe_.empty(); ++i) {
            fresh_left = fresh_left || now - in_pipe_.front().written <= max_age_;
            in_pipe_.pop_front();
        }
        if (fresh_left || now - taken.first_written < surplus_life) {
            renewals_.push_back(taken);
            ++mishaps_.renewed;
        } else {
            ++mishaps_.withdrawn;
        }
    }
}

void reply_queue::write_owed(clock::time_point now)
{
    while (waits_for_room()) {
        bool const renewing = !renewals_.empty();
        // A record that found no room counts as in the pipe from when it was
        // made, and is made again once it is older than a record there may be.
        if (!unsent_ || now - unsent_made_ > max_age_) {
            unsent_ = make_(renewing ? std::optional(renewals_.front().record) : std::nullopt);
            unsent_made_ = now;
            unsent_first_ = renewing ? renewals_.front().first_written : now;
        }
        // No more records than the pipe holds can be unread: past that, some
        // were taken.
        if (in_pipe_.size() >= pipe_records_)
            forget_taken();
        if (write(writer_, unsent_->data(), unsent_->size()) != record_size)
            return;
        if (renewing)
            renewals_.pop_front();
        else
            --owed_;
        in_pipe_.push_back({unsent_made_, unsent_first_});
        unsent_.reset();
    }
}

std::optional<reply_queue::clock::time_point> reply_queue::next_deadline() const
{
    if (in_pipe_.empty())
        return std::nullopt;
    // Just past the oldest reply's expiry, so that it has expired on waking.
    auto const expiry = in_pipe_.front().written + max_age_ + std::chrono::milliseconds(1);
    return std::min(expiry, next_watch_);
}

reply_queue::mishaps reply_queue::drain_mishaps()
{
    return std::exchange(mishaps_, {});
}
