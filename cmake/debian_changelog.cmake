# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md as a Debian changelog, which is what a package's
# /usr/share/doc/PACKAGE/changelog.gz must be: one entry for each release,
# newest first, its items as they stand. The part not yet released is left
# out. Run with -DCHANGELOG=... -DOUTPUT=... -DPACKAGE=... -DMAINTAINER=...
# -DDATE=... (the date command).
file(STRINGS ${CHANGELOG} lines)
set(release_heading "^## \\[([0-9][^]]*)\\] - ([0-9-]+)$")

# The changelog gives days, Debian's a time that grows from entry to entry:
# releases of the same day are a second apart, in the order they came.
set(dates "")
foreach(line IN LISTS lines)
	if(line MATCHES "${release_heading}")
		list(APPEND dates ${CMAKE_MATCH_2})
	endif()
endforeach()

set(text "")
set(entry -1)
set(entry_open FALSE)

macro(close_entry)
	if(entry_open)
		list(SUBLIST dates ${entry} -1 older)
		list(FILTER older INCLUDE REGEX "^${release_date}$")
		list(LENGTH older same_day)
		math(EXPR second "${same_day} - 1")
		execute_process(COMMAND ${DATE} -u -R -d "${release_date} 00:00:${second} UTC"
			OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
		string(APPEND text "\n -- ${MAINTAINER}  ${stamp}\n")
		set(entry_open FALSE)
	endif()
endmacro()

foreach(line IN LISTS lines)
	if(line MATCHES "${release_heading}")
		close_entry()
		if(NOT text STREQUAL "")
			string(APPEND text "\n")
		endif()
		math(EXPR entry "${entry} + 1")
		set(release_date ${CMAKE_MATCH_2})
		string(APPEND text "${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n")
		set(entry_open TRUE)
	elseif(line MATCHES "^## ")
		close_entry()
	elseif(NOT entry_open)
	elseif(line MATCHES "^### (.*)$")
		string(APPEND text "\n  ${CMAKE_MATCH_1}:\n")
	elseif(line MATCHES "^- (.*)$")
		string(APPEND text "  * ${CMAKE_MATCH_1}\n")
	elseif(line MATCHES "^  (.*)$")
		string(APPEND text "    ${CMAKE_MATCH_1}\n")
	endif()
endforeach()
close_entry()
file(WRITE ${OUTPUT} "${text}")
