// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The values on one line: none for a line without one, else each interval
// in the order written.
class line_values {
public:
    // More on one line is no strap's: a notification holds at most nine.
    static constexpr std::size_t most = 16;

    [[nodiscard]] std::span<double const> values() const { return {held_.data(), count_}; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] bool full() const { return count_ == most; }
    void add(double value) { held_[count_++] = value; }

private:
    std::array<double, most> held_{};
    std::size_t count_ = 0;
};

// The lines of RR intervals as straps and HRV apps export them, taken one at
// a time: blank lines, lines starting with '#', a byte-order mark and
// carriage returns are skipped; a first line without a number is a header;
// columns separated by ';', tabs or ',' hold the intervals in `column`
// (counted from 1), or in the one whose header contains "rr", "ibi" or
// "interval"; a ';' or tab file may write decimal commas. Several intervals
// separated by spaces are each a value. Values are given in the file's own
// unit.
class interval_lines {
public:
    // `name` is what messages call the file.
    interval_lines(std::string name, std::optional<std::size_t> column);

    // The values on the next line, or why the line is wrong, naming the file
    // and line.
    [[nodiscard]] result<line_values> values_of(std::string_view line);
    // Counts lines that were not taken, such as those a followed file held
    // before serving began, so that later messages name the right line.
    void pass_over(std::size_t lines) { number_ += lines; }
    // Whether a line that is a whole number alone is that one value, as in
    // any file of one column past its header: such lines may be read
    // without values_of() and passed over.
    [[nodiscard]] bool whole_numbers_are_values() const { return started_ && separator_ == '\0'; }
    // " in column N" for a file of columns, else "".
    [[nodiscard]] std::string where() const;

private:
    [[nodiscard]] result<line_values> values_in(std::string_view text) const;

    std::string name_;
    std::optional<std::size_t> asked_;
    std::size_t column_ = 0;
    std::size_t number_ = 0;
    bool started_ = false;
    char separator_ = '\0';
};
