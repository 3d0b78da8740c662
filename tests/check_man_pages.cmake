# SPDX-License-Identifier: MIT
# Renders each page of PAGES with groff and fails on any warning.
foreach(page IN LISTS PAGES)
	execute_process(COMMAND ${GROFF} -man -ww -z ${page}
		ERROR_VARIABLE warnings RESULT_VARIABLE failed)
	if(failed OR NOT warnings STREQUAL "")
		message(FATAL_ERROR "${page} does not render cleanly:\n${warnings}")
	endif()
endforeach()
