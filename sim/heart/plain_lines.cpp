// SPDX-License-Identifier: MIT
#include "heart/plain_lines.hpp"

#include "heart/rr_interval.hpp"

#include <algorithm>
#include <array>

namespace {

constexpr unsigned char newline = '\n';

// The digits below are of these bounds.
static_assert(rr_interval::shortest_ms == 273 && rr_interval::longest_ms == 2000);

// The lines that end at [from, to) of `b`, unless a byte there breaks the
// run: one that is neither a digit nor a newline, or a newline that ends a
// line other than a plausible three or four digits. Each byte is judged by
// itself and the five before it, with bytewise operations only, so that the
// loop is vectorized; b[from - 1] to b[from - 5] must be readable, the
// first of them a newline.
#if defined(__x86_64__)
// Twice the lanes where the processor has them.
[[gnu::target_clones("avx2", "default")]]
#endif
std::optional<std::size_t>
lines_of_run(unsigned char const* b, std::size_t from, std::size_t to)
{
    unsigned char broken = 0;
    // Narrow, so that the vectors count many lanes at once; a run is far
    // shorter than 4 G bytes.
    unsigned lines = 0;
    for (std::size_t i = from; i < to; ++i) {
        unsigned char const c = b[i];
        unsigned char const c1 = b[i - 1];
        unsigned char const c2 = b[i - 2];
        unsigned char const c3 = b[i - 3];
        unsigned char const c4 = b[i - 4];
        unsigned char const c5 = b[i - 5];
        // Within a run every byte is a digit or a newline, so that a byte
        // that is not a newline is a digit.
        unsigned char const ends = c == newline;
        unsigned char const digit = static_cast<unsigned char>(c - '0') <= 9;
        unsigned char const three_digits = (c1 != newline) & (c2 != newline) & (c3 != newline);
        unsigned char const from_273 =
            (c3 > '2') | ((c3 == '2') & ((c2 > '7') | ((c2 == '7') & (c1 >= '3'))));
        unsigned char const short_line = (c4 == newline) & from_273;
        unsigned char const long_line =
            (c5 == newline)
            & (((c4 == '0') & from_273) | (c4 == '1')
               | ((c4 == '2') & (c3 == '0') & (c2 == '0') & (c1 == '0')));
        unsigned char const plain_end = ends & three_digits & (short_line | long_line);
        broken |= (ends ^ plain_end) | ((ends | digit) ^ 1);
        lines += ends;
    }
    if (broken != 0)
        return std::nullopt;
    return lines;
}

} // namespace

std::optional<plain_run> parse_plain_run(std::string_view lines)
{
    if (lines.empty())
        return std::nullopt;
    auto const* bytes = reinterpret_cast<unsigned char const*>(lines.data());
    std::size_t const size = lines.size();
    // The first bytes are judged in a copy with newlines before them.
    constexpr std::size_t before = 5;
    std::array<unsigned char, 2 * before> head{};
    head.fill(newline);
    std::size_t const head_size = std::min(size, before);
    std::copy_n(bytes, head_size, head.begin() + before);
    auto const head_lines = lines_of_run(head.data(), before, before + head_size);
    auto const rest_lines = lines_of_run(bytes, head_size, size);
    if (!head_lines || !rest_lines)
        return std::nullopt;
    plain_run run;
    run.lines = *head_lines + *rest_lines;
    auto const last = lines.substr(lines.rfind('\n', size - 2) + 1);
    for (char const digit : last.substr(0, last.size() - 1))
        run.latest_ms = run.latest_ms * 10 + static_cast<unsigned>(digit - '0');
    return run;
}
