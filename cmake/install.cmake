# Install rules and the Debian package.
#   make install [PREFIX=/usr/local]  ->  cmake --install build --prefix PREFIX
#   make uninstall                    ->  removes what build/install_manifest.txt lists
#   make package                      ->  cpack -G DEB in build/, prefix /usr
include(GNUInstallDirs)

install(TARGETS mirto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
mirto_man_page(mirto.1)
if(TARGET mirto-sim)
  install(TARGETS mirto-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  mirto_man_page(mirto-sim.1)
endif()


install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licence as Debian reads it: the machine-readable copyright file, made from LICENSE so the
# text and its copyright line stand in one place.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE mirto_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" mirto_copyright_line "${mirto_license}")
set(mirto_copyright "${CMAKE_MATCH_1}")
string(FIND "${mirto_license}" "Permission is hereby granted" mirto_license_start)
string(SUBSTRING "${mirto_license}" ${mirto_license_start} -1 mirto_license_text)
string(STRIP "${mirto_license_text}" mirto_license_text)
string(REGEX REPLACE "\n\n" "\n.\n" mirto_license_text "${mirto_license_text}")
string(REGEX REPLACE "\n" "\n " mirto_license_text "${mirto_license_text}")
file(WRITE ${CMAKE_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mirto
Upstream-Contact: mirto maintainers <mirto@example.invalid>

Files: *
Copyright: ${mirto_copyright}
License: MIT

License: MIT
 ${mirto_license_text}
")

# The packages' changelog: these packages are native (version ${PROJECT_VERSION}, no Debian
# revision), so Debian looks for changelog.gz. Its date is the build's (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP mirto_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/changelog
"mirto (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}, packed by CPack from the mirto sources; what
    changed is in the project's history.

 -- mirto maintainers <mirto@example.invalid>  ${mirto_changelog_date}
")
set(mirto_changelog ${CMAKE_BINARY_DIR}/changelog)
if(MIRTO_GZIP)
  execute_process(COMMAND ${MIRTO_GZIP} -9 -n -f -k ${CMAKE_BINARY_DIR}/changelog)
  set(mirto_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
endif()

# Every package's own doc folder holds the copyright file and the changelog.
function(mirto_package_docs component package)
  install(FILES ${CMAKE_BINARY_DIR}/copyright ${mirto_changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()
mirto_package_docs(mirto mirto)
mirto_package_docs(lib libmirto1)
mirto_package_docs(dev libmirto-dev)
if(TARGET mirtod)
  mirto_package_docs(mirtod mirtod)
endif()
if(TARGET mirto_python)
  mirto_package_docs(python python3-mirto)
endif()

# Debian package: make package, or cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mirto")
set(CPACK_PACKAGE_CONTACT "mirto maintainers <mirto@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver for a fiscal cash register on a serial port")
# CPack puts the summary first and indents these lines itself; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "mirto sends commands to a fiscal cash register on a serial line. The
caller writes one parameter line per command into in.dat, runs
'mirto PORT CODE' and reads one result line per command from out.dat.
'mirto search' looks for a register on the four ports at every line speed.

mirto-sim plays a register on a pseudo-terminal, for trying the driver, or
testing point-of-sale software with it, without the device.")
# MIT; the copyright file above carries the text, CPack's own generators the file itself.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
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
# ldconfig runs once for all the libraries dpkg unpacked, by the trigger; CPack's own ldconfig
# calls in postinst and postrm are taken out again after packing (cmake/deb_without_ldconfig.cmake).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_without_ldconfig.cmake)
set(CPACK_STRIP_FILES ON)
include(CPack)
