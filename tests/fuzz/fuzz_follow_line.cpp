// SPDX-License-Identifier: MIT
// The lines of --follow, one after another as a stream brings them, each
// value through the rule for an RR interval.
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
        auto const values = lines.take(text.substr(0, end));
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
