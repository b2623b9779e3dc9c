# cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P check_format.cmake
# Fails, naming the files, when a C or C++ source of the project differs from what
# clang-format makes of it with the project's .clang-format.
set(folders link focus axis tools tests bench fuzz examples bindings)
set(patterns)
foreach(folder IN LISTS folders)
  foreach(ext c h cpp hpp)
    list(APPEND patterns "${SOURCE_DIR}/${folder}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE sources LIST_DIRECTORIES false ${patterns})
list(FILTER sources EXCLUDE REGEX "/node_modules/")
list(LENGTH sources count)
execute_process(
  COMMAND "${CLANG_FORMAT}" --dry-run --Werror ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE result
  ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error: [^\n]*" lines "${report}")
  set(files)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error:.*" "" file "${line}")
    list(APPEND files "${file}")
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(JOIN files "\n  " named)
  message(FATAL_ERROR "not formatted as .clang-format says (run clang-format -i on them):\n  ${named}")
endif()
message(STATUS "${count} sources formatted as .clang-format says")
