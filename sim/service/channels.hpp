// SPDX-License-Identifier: MIT
#pragma once

#include "base/result.hpp"
#include "service/named_pipe.hpp"

// The two pipes that the service serves. They are taken and released
// under the user's service lock, so that of several hb_sim started at
// once exactly one takes them, and none removes a pipe under another.
class channels {
public:
    channels();

    // Looks at both paths before touching either, then creates what is
    // missing and opens both pipes; on failure, whatever it created is
    // removed again. What it changed of a reused pipe is reported.
    [[nodiscard]] result<> claim(pipe_access access);
    // Removes the pipes it served, so that no query waits on them once the
    // service is gone; a file that took the place of one is left.
    void release();

    [[nodiscard]] named_pipe const& requests() const { return requests_; }
    [[nodiscard]] named_pipe const& reply() const { return reply_; }

private:
    named_pipe requests_;
    named_pipe reply_;
};
