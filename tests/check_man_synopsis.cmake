# SPDX-License-Identifier: MIT
# hb_sim(1)'s SYNOPSIS names every option that --help describes, and no
# other. Run with -DSIMULATOR=... -DPAGE=...
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${SIMULATOR} --help OUTPUT_VARIABLE help COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n  (-[a-zA-Z], )?--[a-z-]+" described "${help}")
list(TRANSFORM described REPLACE ".*--" "")

file(READ ${PAGE} page)
string(REGEX MATCH "\n\\.SH SYNOPSIS\n.*\n\\.SH DESCRIPTION" synopsis "${page}")
string(REGEX MATCHALL "\\\\-\\\\-[a-z\\\\-]+" named "${synopsis}")
list(TRANSFORM named REPLACE "\\\\" "")
list(TRANSFORM named REPLACE "^--" "")
list(REMOVE_DUPLICATES named)

set(wrong "")
foreach(option IN LISTS described)
	if(NOT option IN_LIST named)
		string(APPEND wrong "\n  --${option} is in --help but not in the SYNOPSIS")
	endif()
endforeach()
foreach(option IN LISTS named)
	if(NOT option IN_LIST described)
		string(APPEND wrong "\n  --${option} is in the SYNOPSIS but not in --help")
	endif()
endforeach()
if(wrong)
	message(FATAL_ERROR "hb_sim(1) and hb_sim --help disagree:${wrong}")
endif()
