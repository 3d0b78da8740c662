// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

// The web page, made at build time from web/page.html.
extern std::string_view const page_html;
