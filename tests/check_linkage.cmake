# SPDX-License-Identifier: MIT
# Checks the libraries that EXECUTABLE needs at run time against LINKAGE:
# none when static, libc alone when dynamic. The sanitizers' runtimes bring
# the C++ runtime, libm and libgcc_s along, so a sanitized build is only
# checked for what the client itself needs.
execute_process(COMMAND readelf --dynamic --wide ${EXECUTABLE}
	OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
	message(FATAL_ERROR "readelf failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
	string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" library "${entry}")
	list(APPEND needed ${library})
endforeach()

if(LINKAGE STREQUAL "static")
	set(expected "")
	execute_process(COMMAND readelf --program-headers --wide ${EXECUTABLE} OUTPUT_VARIABLE headers)
	if(headers MATCHES "INTERP")
		message(FATAL_ERROR "${EXECUTABLE} asks for a program interpreter")
	endif()
elseif(LINKAGE STREQUAL "dynamic")
	set(expected "libc.so.6")
else()
	list(FILTER needed EXCLUDE REGEX "^lib(asan|ubsan|stdc\\+\\+|m|gcc_s)\\.so")
	set(expected "libc.so.6")
endif()
if(NOT needed STREQUAL expected)
	message(FATAL_ERROR "${EXECUTABLE} needs [${needed}], expected [${expected}]")
endif()
message(STATUS "${EXECUTABLE} needs [${needed}]")
