// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The lines of RR intervals as straps and HRV apps export them, taken one at
// a time: blank lines, lines starting with '#', a byte-order mark and
// carriage returns are skipped; a first line without a number is a header;
// columns separated by ';', tabs or ',' hold the intervals in `column`
// (counted from 1), or in the one whose header contains "rr", "ibi" or
// "interval"; a ';' or tab file may write decimal commas. Values are given
// in the file's own unit.
class interval_lines {
public:
    // `name` is what messages call the file.
    interval_lines(std::string name, std::optional<std::size_t> column);

    // The value on the next line, none for a line without one, or why the
    // line is wrong, naming the file and line.
    [[nodiscard]] result<std::optional<double>> take(std::string_view line);
    // " in column N" for a file of columns, else "".
    [[nodiscard]] std::string where() const;

private:
    std::string name_;
    std::optional<std::size_t> asked_;
    std::size_t column_ = 0;
    std::size_t number_ = 0;
    bool started_ = false;
    char separator_ = '\0';
};
