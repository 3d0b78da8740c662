// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What happens while serving, told where the messages go without ever
// holding the service up: at most one line a second, the next one counting
// those left out in between, those that found no room among them.
class notices {
public:
    void tell(std::string const& text);
    // Whether a line told now would be written, as far as the rate goes.
    [[nodiscard]] bool ready() const;
    // Tells how many were left out since the last line, at the stop.
    void tell_left_out();

private:
    std::chrono::steady_clock::time_point last_told_{};
    bool told_ = false;
    std::size_t left_out_ = 0;
};

// Changes whose pace someone else sets, such as another user renaming over
// a followed file in a loop, or a device that drops and takes its link:
// the first is told as it comes, and then at most one line a second for
// each kind of change, with how often it came, the latest kind last. None
// is lost: what is held back at the stop is told then.
class change_notices {
public:
    using clock = std::chrono::steady_clock;

    change_notices() = default;
    change_notices(change_notices const&) = delete;
    change_notices& operator=(change_notices const&) = delete;
    ~change_notices() { write_held(); }

    // A change, such as "rr.log: replaced", and what follows it in the
    // line, such as ", read from its start"; the count goes in between.
    void tell(std::string_view change, std::string_view then = {});
    // When the changes held back are due to be told, if any are.
    [[nodiscard]] std::optional<clock::time_point> next_deadline() const;
    // Tells those held back, once they are due.
    void tell_held();

private:
    struct held {
        std::string change;
        std::string then;
        std::size_t times = 0;
        std::size_t latest = 0;
    };

    static void write(held const& told);
    void write_held();

    std::optional<clock::time_point> last_told_;
    std::vector<held> held_;
    std::size_t changes_ = 0;
};

// When a state that goes on, such as a search that finds nothing, is told
// again: as it begins, then after ten minutes, and after twice as long each
// time up to two hours, so that a day of it is a few dozen lines.
class reminders {
public:
    using clock = std::chrono::steady_clock;

    // Whether to tell it at this time: as it begins, and once it is due.
    [[nodiscard]] bool due(clock::time_point now);
    [[nodiscard]] bool begun() const { return since_.has_value(); }
    // When it is next due, while it goes on.
    [[nodiscard]] std::optional<clock::time_point> next() const;
    // How long it has gone on, in words: "20 minutes", "3 hours".
    [[nodiscard]] std::string lasted(clock::time_point now) const;
    void end() { since_.reset(); }

private:
    std::optional<clock::time_point> since_;
    clock::time_point next_{};
    clock::duration gap_{};
};
