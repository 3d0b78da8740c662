// SPDX-License-Identifier: MIT
#pragma once

#include "base/loop_guest.hpp"
#include "base/result.hpp"
#include "heart/heart.hpp"
#include "web/http_address.hpp"

#include <functional>
#include <memory>
#include <string>

// The heart on a web page, served in the service's loop: the page, the
// stream of every beat and the reading over HTTP.
class served_page : public loop_guest {
public:
    served_page() = default;
    served_page(served_page const&) = delete;
    served_page& operator=(served_page const&) = delete;
    virtual ~served_page() = default;

    // "http://127.0.0.1:8080/".
    [[nodiscard]] virtual std::string url() const = 0;
};

// The reading as /reading gives it: the JSON object of the replies.
using reading_text = std::function<std::string(reading const&)>;

// Whether this hb_sim can serve a web page at all.
[[nodiscard]] bool serves_web_pages();

// Listens at `where` and takes each beat of `beats`, on the clock of a
// service that began at `began`; says which address and why not.
[[nodiscard]] result<std::unique_ptr<served_page>>
open_web_page(http_address where, heart& beats, loop_guest::clock::time_point began,
              reading_text json_of);
