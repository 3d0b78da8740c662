// SPDX-License-Identifier: MIT
#pragma once

#include "wire_format.hpp"

#include <cstddef>
#include <span>
#include <string_view>

// The request as it arrives: the text and its NUL.
inline constexpr std::string_view request{request_text, sizeof request_text};

// Splits the byte stream of the request pipe into whole requests and bytes
// that are dropped. Holds at most one partial request between reads.
class request_stream {
public:
    struct outcome {
        std::size_t requests = 0;
        std::size_t dropped = 0;
    };

    [[nodiscard]] outcome feed(std::span<char const> bytes);

private:
    std::size_t matched_ = 0;
};
