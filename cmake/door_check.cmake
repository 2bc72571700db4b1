# The door's check, run by CTest (cmake -P): a program's own include directories reach the
# library's public headers and none below them. Each internal header must fail to compile there,
# for want of the file; the public ones must compile.
#   -DCOMPILER=c++  -DINCLUDES=<file: the program target's include directories, one a line>
#   -DWORK=<scratch folder>  -DINTERNAL=<headers of the core, ;-separated>  -DPUBLIC=<public headers>
file(STRINGS ${INCLUDES} include_dirs)
set(include_flags)
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(try_include header result_var output_var)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK}/${name}.cc)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${include_flags} ${source}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

set(faults)
foreach(header IN LISTS PUBLIC)
  try_include(${header} result output)
  if(NOT result EQUAL 0)
    string(APPEND faults "the public header ${header} does not compile here:\n${output}\n")
  endif()
endforeach()
foreach(header IN LISTS INTERNAL)
  try_include(${header} result output)
  if(result EQUAL 0)
    string(APPEND faults "the library's internal header ${header} is reachable from here\n")
  # g++ says "h: No such file or directory", clang++ "'h' file not found".
  elseif(NOT output MATCHES "${header}: No such file" AND NOT output MATCHES "'${header}' file not found")
    string(APPEND faults "${header} failed for another reason than its absence:\n${output}\n")
  else()
    message(STATUS "refused as it should be: #include \"${header}\"")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}include directories:\n  ${include_dirs}")
endif()
