// SPDX-License-Identifier: MIT
#include "web/web_page.hpp"

// Stands in for the web server where none is built in: it says so when asked, and opening a page
// always fails.
bool serves_web_pages()
{
    return false;
}

result<std::unique_ptr<served_page>> open_web_page(http_address, heart&,
                                                   loop_guest::clock::time_point, reading_text)
{
    return failure{"--http: this hb_sim was built without a web server (libmicrohttpd)"};
}
