// SPDX-License-Identifier: MIT
#include "request_stream.hpp"

request_stream::outcome request_stream::feed(std::span<char const> bytes)
{
    outcome result;
    for (char const byte : bytes) {
        if (byte != request[matched_]) {
            // No proper suffix of a partial request starts another one,
            // so the partial request is dropped whole.
            result.dropped += matched_;
            matched_ = 0;
            if (byte != request[0]) {
                ++result.dropped;
                continue;
            }
        }
        if (++matched_ == request.size()) {
            ++result.requests;
            matched_ = 0;
        }
    }
    return result;
}
