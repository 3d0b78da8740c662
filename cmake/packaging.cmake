# SPDX-License-Identifier: MIT
# `cpack --config build/CPackConfig.cmake` makes two Debian packages, the
# client alone and the simulator, and one tarball of both, in
# build/packages/. Each package carries its own copyright file and the
# changelog in Debian's form.
set(HB_PACKAGE_MAINTAINER "the hb_query authors <hb-query@localhost.invalid>"
	CACHE STRING "Maintainer named in the packages")
find_program(HB_DATE date REQUIRED)

# What each component's package is called; Debian's package names hold no
# underscore.
set(hb_client_package hb-query)
set(hb_simulator_package hb-sim)

foreach(component IN ITEMS client simulator)
	set(package ${hb_${component}_package})
	set(docs ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
	set(changelog ${CMAKE_BINARY_DIR}/doc/${package}/changelog)
	add_custom_command(OUTPUT ${changelog}
		COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md
		        -DOUTPUT=${changelog} -DPACKAGE=${package} "-DMAINTAINER=${HB_PACKAGE_MAINTAINER}"
		        -DDATE=${HB_DATE} -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
		DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
		COMMENT "Writing the Debian changelog of ${package}"
		VERBATIM)
	hb_install_compressed(${docs} ${component} ${changelog})
	install(FILES LICENSE DESTINATION ${docs} RENAME copyright COMPONENT ${component})
endforeach()

# A static PIE has the ELF type of a shared library and needs no library at
# all, which lintian takes for a library that lacks its prerequisites.
install(FILES cmake/hb-query.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
	RENAME hb-query COMPONENT client)

# Packages built twice from the same source are the same bytes: their
# times are those of the last commit, or of the latest release in the
# changelog outside a git checkout, unless SOURCE_DATE_EPOCH says otherwise.
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
	execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
		WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
		OUTPUT_VARIABLE HB_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT HB_SOURCE_DATE_EPOCH)
	file(STRINGS CHANGELOG.md release REGEX "^## \\[[0-9][^]]*\\] - [0-9-]+$" LIMIT_COUNT 1)
	string(REGEX REPLACE ".* - " "" release "${release}")
	execute_process(COMMAND ${HB_DATE} -u -d "${release} 00:00:00 UTC" +%s
		OUTPUT_VARIABLE HB_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGE_NAME hb-query)
set(CPACK_PACKAGE_VENDOR "the hb_query authors")
set(CPACK_PACKAGE_CONTACT "${HB_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
set(CPACK_COMPONENTS_ALL client simulator)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# The tarball holds both programs, and says so.
set(hb_archive_name "hb-query-and-hb-sim-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME ${hb_client_package})
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME ${hb_simulator_package})
# A strap is reached through BlueZ, which hb_sim can do without.
if(HB_SENSOR)
	set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SUGGESTS bluez)
endif()

# Each package's first line is its synopsis; the project has no summary of
# its own, which CPack would put in front of both.
set(client_description
	"ask the local heart-rate service for its current answer\n"
	"hb_query sends a fixed request on /tmp/hb_in, reads the reply of the\n"
	"heart-rate service running on this machine from /tmp/hb_out and prints it\n"
	"on one line.")
if(HB_STATIC AND NOT HB_SANITIZE)
	execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" libc6-dev
		OUTPUT_VARIABLE static_libc RESULT_VARIABLE unknown_libc ERROR_QUIET)
	if(unknown_libc)
		set(static_libc "the GNU C library")
	endif()
	list(APPEND client_description
		"\n.\nIt is linked statically with the C library that it was built with\n"
		"(${static_libc}), so it needs no library at run time, and a fix to the\n"
		"system's C library reaches it only when the package is built again.")
	# Debian records such a library in a Built-Using: field, which CPack's
	# Debian generator of CMake 3.25 cannot write: it takes no field of one's
	# own. The description names the library instead.
endif()
string(JOIN "" CPACK_DEBIAN_CLIENT_DESCRIPTION ${client_description})
set(simulator_description
	"heart-rate service for hb_query: a simulated heart, a recording or a live one\n"
	"hb_sim serves /tmp/hb_in and /tmp/hb_out as named pipes, answering each\n"
	"request of hb_query with a current heart rate, from one of these sources:\n"
	" - a simulated heart with the variability of a resting adult\n"
	" - a recording of RR intervals, as heart-rate straps and HRV apps export\n"
	"   them (--replay)\n"
	" - a live stream of RR intervals from another tool, through a pipe, a FIFO\n"
	"   or a growing file (--follow), which it can also record (--record)")
if(HB_SENSOR)
	list(APPEND simulator_description
		"\n - a Bluetooth heart-rate strap, reached through BlueZ (--sensor)")
endif()
list(APPEND simulator_description
	".\n.\nIt runs in the foreground, detached, or as a sandboxed systemd user\n"
	"service, and serves one heart to every client, with replies that are\n"
	"always whole and fresh.")
string(JOIN "" CPACK_DEBIAN_SIMULATOR_DESCRIPTION ${simulator_description})

configure_file(cmake/cpack_project_config.cmake.in cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project_config.cmake)

include(CPack)
