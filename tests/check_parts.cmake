# SPDX-License-Identifier: MIT
# Each of hb_sim's parts includes only what it may use:
#   base     itself and the client's rule for links
#   heart    base
#   service  base, the heart interface and the channels' wire format
#   sensor   base, heart and its link
#   link     (sensor/link/, the link to a Bluetooth sensor through BlueZ)
#            base alone: it never reaches the heart or a face
#   web      base and the heart interface
# so that the arrows between the parts go one way. Run with -DSIM_DIR=.
set(allowed_base "base/;link_rule.hpp")
set(allowed_heart "base/;heart/")
set(allowed_service "base/;service/;heart/heart.hpp;heart/reading.hpp;heart/beat.hpp;wire_format.hpp")
set(allowed_sensor "base/;heart/;sensor/")
set(allowed_sensor/link "base/;sensor/link/")
set(allowed_web "base/;web/;heart/heart.hpp;heart/reading.hpp;heart/beat.hpp")

set(wrong "")
foreach(part IN ITEMS base heart service sensor sensor/link web)
	file(GLOB sources "${SIM_DIR}/${part}/*.cpp" "${SIM_DIR}/${part}/*.hpp")
	foreach(source IN LISTS sources)
		file(STRINGS "${source}" includes REGEX "^#include \"")
		foreach(line IN LISTS includes)
			string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
			set(may FALSE)
			foreach(prefix IN LISTS allowed_${part})
				string(FIND "${included}" "${prefix}" at)
				if(at EQUAL 0)
					set(may TRUE)
				endif()
			endforeach()
			if(NOT may)
				cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${SIM_DIR}")
				string(APPEND wrong "\n  sim/${source} includes \"${included}\", which ${part} may not use")
			endif()
		endforeach()
	endforeach()
endforeach()
if(wrong)
	message(FATAL_ERROR "an include goes against the arrows between the parts:${wrong}")
endif()
