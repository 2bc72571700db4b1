# What the parts of the build need from Debian (debian-packages.txt). A part whose packages are
# missing is left out, cleanly, and the test suite then holds one failing test named after all
# there is to install, so that `make test` says it instead of a compile error.
set(MIRTO_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/tools/debian-packages.sh)
execute_process(COMMAND bash ${MIRTO_PACKAGE_SCRIPT} list ci OUTPUT_VARIABLE mirto_known_packages
                RESULT_VARIABLE mirto_list_failed)
if(mirto_list_failed)
  message(FATAL_ERROR "tools/debian-packages.sh cannot read debian-packages.txt")
endif()
string(REPLACE "\n" ";" mirto_known_packages "${mirto_known_packages}")

# mirto_part_missing(PART PACKAGE...): PART is left out for want of these packages.
function(mirto_part_missing part)
  foreach(package IN LISTS ARGN)
    if(NOT package IN_LIST mirto_known_packages)
      message(FATAL_ERROR "${part} names ${package}, which debian-packages.txt does not list")
    endif()
  endforeach()
  list(JOIN ARGN " " packages)
  message(WARNING "${part} is left out; it needs the Debian packages: ${packages}")
  set_property(GLOBAL APPEND PROPERTY mirto_missing_packages ${ARGN})
endfunction()

# After every part: the one test, when anything is missing. The build's own findings (a package
# can also be hidden, -DCMAKE_DISABLE_FIND_PACKAGE_...) and, on Debian, the list's packages that
# are not installed, such as the programs the tests run.
function(mirto_missing_packages_test)
  get_property(missing GLOBAL PROPERTY mirto_missing_packages)
  execute_process(COMMAND bash ${MIRTO_PACKAGE_SCRIPT} missing OUTPUT_VARIABLE not_installed)
  string(REPLACE "\n" ";" not_installed "${not_installed}")
  list(APPEND missing ${not_installed})
  list(FILTER missing EXCLUDE REGEX "^$")
  if(NOT missing)
    return()
  endif()
  list(REMOVE_DUPLICATES missing)
  list(SORT missing)
  list(JOIN missing "_" name)
  list(JOIN missing " " packages)
  message(WARNING "make test fails until these are installed: sudo apt-get install ${packages}")
  add_test(NAME missing_packages_install_${name}
           COMMAND sh -c "echo 'Parts of mirto were left out. Install: sudo apt-get install ${packages}'; exit 1")
endfunction()
