// SPDX-License-Identifier: MIT
// The lines of --follow, one after another as a stream brings them, each
// value through the rule for an RR interval. A line that is a whole number
// alone, which the stream reads without values_of() where whole numbers are
// values, must be that one value.
#include "heart/interval_lines.hpp"
#include "heart/rr_interval.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    interval_lines lines("fuzzed", std::nullopt);
    std::string_view text(reinterpret_cast<char const*>(data), size);
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        bool const whole_numbers = lines.whole_numbers_are_values();
        auto const values = lines.values_of(line);
        if (whole_numbers && !line.empty() && line.size() <= 9
            && line.find_first_not_of("0123456789") == std::string_view::npos) {
            double whole = 0;
            for (char const digit : line)
                whole = whole * 10 + (digit - '0');
            if (whole > 0
                && (!values || values->values().size() != 1 || values->values()[0] != whole))
                std::abort();
        }
        if (values)
            for (double const value : values->values()) {
                if (!(value > 0))
                    std::abort();
                double const ms = rr_interval::in_ms(value, rr_interval::reads_as_seconds(value));
                if (rr_interval::plausible_ms(ms) && !(ms >= 273 && ms <= 2000))
                    std::abort();
            }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return 0;
}
