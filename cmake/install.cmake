# Install rules and the Debian package.
#   make install [PREFIX=/usr/local]  ->  cmake --install build --prefix PREFIX
#   make package                      ->  cpack -G DEB in build/, prefix /usr
include(GNUInstallDirs)

install(TARGETS mirto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(mirto_man_pages mirto.1)
if(TARGET mirto-sim)
  install(TARGETS mirto-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND mirto_man_pages mirto-sim.1)
endif()

# Manual pages go out compressed, as man-db and Debian expect; -n keeps the
# archive free of a time stamp, so two builds give the same bytes.
find_program(MIRTO_GZIP gzip)
set(mirto_man_outputs)
foreach(page IN LISTS mirto_man_pages)
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  if(MIRTO_GZIP)
    set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${MIRTO_GZIP} -9 -n -c ${source} > ${output}
      DEPENDS ${source}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
  else()
    set(output ${source})
  endif()
  list(APPEND mirto_man_outputs ${output})
endforeach()
add_custom_target(mirto_man_pages ALL DEPENDS ${mirto_man_outputs})
install(FILES ${mirto_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian package: make package, or cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mirto")
set(CPACK_PACKAGE_CONTACT "mirto maintainers <mirto@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver for a fiscal cash register on a serial port")
# CPack puts the summary first and indents these lines itself; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "mirto has a cash register execute commands over a serial line: the caller
writes one parameter line per command into in.dat, runs 'mirto PORT CODE'
and reads one result line per command from out.dat. 'mirto search' probes
the four ports at every line speed for a register that answers.

mirto-sim is a virtual register on a pseudo-terminal, for trying the
driver and integrating point-of-sale software without the device.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from the binaries' shared libraries (dpkg-shlibdeps), not from a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# One package per component: the program, the runtime library and what building against it needs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_MIRTO_PACKAGE_NAME mirto)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libmirto1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "driver library for a fiscal cash register on a serial port
libmirto runs the register's commands from a program's own process: the
same exchange as the mirto command, with a C ABI (UTF-8 strings in and
out, errors as values, no global state).")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmirto-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libmirto1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for a fiscal cash register: development files
The C header mirto/mirto.h and the C++ header mirto/mirto.hpp, the static
library (which also holds the C++ API), pkg-config's mirto.pc and the
CMake package for find_package(mirto).")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
