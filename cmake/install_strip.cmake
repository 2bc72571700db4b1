# Installed binaries are stripped, as a package's are, unless the build type was chosen for its
# debug symbols (-DCMAKE_BUILD_TYPE=Debug or RelWithDebInfo). The build type that the top level
# falls back to is not a choice: it keeps symbols in build/ for the tests, not in the install.
# Included before any subdirectory: install rules run in the order they are declared (CMP0082), so
# this must come first for the subdirectories' programs and libraries to be stripped too.
if($CACHE{CMAKE_BUILD_TYPE} MATCHES "^(Debug|RelWithDebInfo)$")
  set(mirto_install_strip 0)
else()
  set(mirto_install_strip 1)
endif()
install(CODE "
  if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)
    set(CMAKE_INSTALL_DO_STRIP ${mirto_install_strip})
  endif()" ALL_COMPONENTS)
