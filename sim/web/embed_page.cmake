# SPDX-License-Identifier: MIT
# Makes the web page into a C++ source: -DPAGE=page.html -DOUTPUT=page_html.cpp
file(READ "${PAGE}" page)
string(FIND "${page}" ")hb_page\"" closing)
if(NOT closing EQUAL -1)
	message(FATAL_ERROR "${PAGE} holds the raw string's closing mark")
endif()
file(WRITE "${OUTPUT}.new" "// Made from web/page.html at build time.\n#include \"web/page.hpp\"\n\n"
	"std::string_view const page_html = R\"hb_page(${page})hb_page\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
