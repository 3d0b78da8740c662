# SPDX-License-Identifier: MIT
# Installs files gzip-compressed, as distributions keep man pages and
# changelogs: -n leaves out the name and time, so the bytes are the same
# at every build.
find_program(HB_GZIP gzip REQUIRED)

function(hb_install_compressed destination)
	foreach(file IN LISTS ARGN)
		cmake_path(GET file FILENAME name)
		set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
		add_custom_command(OUTPUT ${output}
			COMMAND ${HB_GZIP} -9 -n -c ${file} > ${output}
			DEPENDS ${file}
			COMMENT "Compressing ${name}")
		string(MAKE_C_IDENTIFIER "hb_compress_${name}" target)
		add_custom_target(${target} ALL DEPENDS ${output})
		install(FILES ${output} DESTINATION ${destination})
	endforeach()
endfunction()
