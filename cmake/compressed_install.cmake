# SPDX-License-Identifier: MIT
# Installs files gzip-compressed, as distributions keep man pages and
# changelogs: -n leaves out the name and time, so the bytes are the same
# at every build.
find_program(HB_GZIP gzip REQUIRED)

# hb_install_compressed(DESTINATION COMPONENT FILE...): a file made in the
# build is compressed beside itself, a source file in the current build
# folder.
function(hb_install_compressed destination component)
	foreach(file IN LISTS ARGN)
		cmake_path(GET file FILENAME name)
		cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${file} NORMALIZE made_in_build)
		if(made_in_build)
			set(output ${file}.gz)
		else()
			set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
		endif()
		add_custom_command(OUTPUT ${output}
			COMMAND ${HB_GZIP} -9 -n -c ${file} > ${output}
			DEPENDS ${file}
			COMMENT "Compressing ${name}")
		cmake_path(RELATIVE_PATH output BASE_DIRECTORY ${CMAKE_BINARY_DIR} OUTPUT_VARIABLE relative)
		string(MAKE_C_IDENTIFIER "hb_compress_${relative}" target)
		add_custom_target(${target} ALL DEPENDS ${output})
		# What a component installs, made with its program: see the
		# top-level CMakeLists.txt.
		if(NOT TARGET hb_${component}_files)
			add_custom_target(hb_${component}_files)
		endif()
		add_dependencies(hb_${component}_files ${target})
		install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
	endforeach()
endfunction()
