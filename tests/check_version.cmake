# SPDX-License-Identifier: MIT
# The version is the same wherever it is shown: the build's, the latest
# release in the changelog, both man pages and hb_sim --version.
# Run with -DVERSION=... -DSOURCE_DIR=... -DSIMULATOR=...
set(found "")
# Changes not yet released may stand above the latest release, in one
# section headed [Unreleased].
file(STRINGS ${SOURCE_DIR}/CHANGELOG.md sections REGEX "^## \\[" LIMIT_COUNT 2)
list(GET sections 0 release)
if(release STREQUAL "## [Unreleased]")
	list(GET sections 1 release)
endif()
if(NOT release MATCHES "^## \\[([^]]*)\\] - [0-9]+-[0-9]+-[0-9]+$")
	message(FATAL_ERROR "CHANGELOG.md: the newest section is not a dated release, nor [Unreleased] "
	                    "above one: ${release}")
endif()
list(APPEND found "CHANGELOG.md=${CMAKE_MATCH_1}")
foreach(page hb_query.1 hb_sim.1)
	file(STRINGS ${SOURCE_DIR}/man/${page} heading REGEX "^\\.TH " LIMIT_COUNT 1)
	string(REGEX MATCH "\"hb_query ([^\"]*)\"" shown "${heading}")
	list(APPEND found "man/${page}=${CMAKE_MATCH_1}")
endforeach()
execute_process(COMMAND ${SIMULATOR} --version OUTPUT_VARIABLE said)
string(REGEX MATCH "^hb_sim \\(hb_query\\) ([^ \n]*)" shown "${said}")
list(APPEND found "hb_sim --version=${CMAKE_MATCH_1}")
foreach(place IN LISTS found)
	if(NOT place MATCHES "=${VERSION}$")
		message(FATAL_ERROR "the build's version is ${VERSION}, but ${place}")
	endif()
endforeach()
