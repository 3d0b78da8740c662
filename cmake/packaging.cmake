# SPDX-License-Identifier: MIT
# `cpack` in the build folder makes a Debian package and a tarball of what
# `cmake --install` puts in place.
set(HB_PACKAGE_MAINTAINER "the hb_query authors <hb-query@localhost.invalid>"
	CACHE STRING "Maintainer named in the packages")

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME hb-query)
set(CPACK_PACKAGE_VENDOR "the hb_query authors")
set(CPACK_PACKAGE_CONTACT "${HB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ask the local heart-rate service for its current answer")
set(CPACK_PACKAGE_DESCRIPTION
	"hb_query sends a fixed request on /tmp/hb_in, reads the reply of the heart-rate\n"
	"service running on this machine from /tmp/hb_out and prints it on one line.\n"
	"hb_sim simulates such a service over named pipes, for trying and testing\n"
	"the client without one.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
