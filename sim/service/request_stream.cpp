// SPDX-License-Identifier: MIT
#include "service/request_stream.hpp"

namespace {

// Whether some partial request ends with the start of another one.
constexpr bool partial_requests_overlap(std::string_view whole)
{
    for (std::size_t length = 2; length < whole.size(); ++length)
        for (std::size_t start = 1; start < length; ++start)
            if (whole.substr(start, length - start) == whole.substr(0, length - start))
                return true;
    return false;
}

// A partial request broken by a wrong byte is dropped whole, which loses no
// request only because of this.
static_assert(!partial_requests_overlap(request));
static_assert(partial_requests_overlap("abab!"));

} // namespace

request_stream::outcome request_stream::feed(std::span<char const> bytes)
{
    outcome result;
    for (char const byte : bytes) {
        if (byte != request[matched_]) {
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
