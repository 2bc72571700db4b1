# mirto_man_page(PAGE [COMPONENT NAME]): installs man/PAGE (e.g. mirtoctl.1) into its section's folder, compressed
# as man-db and Debian expect; -n keeps the time stamp out, so two builds give the same bytes.
# Without gzip the page goes out as it is.
find_program(MIRTO_GZIP gzip)

function(mirto_man_page page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(output ${source})
  if(MIRTO_GZIP)
    set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${MIRTO_GZIP} -9 -n -c ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    string(MAKE_C_IDENTIFIER "man_${page}" target)
    add_custom_target(${target} ALL DEPENDS ${output})
  endif()
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${arg_COMPONENT})
endfunction()
