# cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -P require_check.cmake: every test of the build
# but the fixture's own steps and this check requires wine_prefix, as ctest reads them
# (GoogleTest cases as discovered). A test that does not may be the first to run Wine in a
# new prefix.
#
# ctest writes its log (Testing/Temporary/LastTest.log) even when it only lists, and this
# runs inside a test run whose log the scripts read for the skipped tests' reasons: it lists
# a copy of the build's test files, in a folder of its own (their includes are absolute).
# With the policies of 3.25 the search follows no link (the Wine prefix's z: is /).
cmake_minimum_required(VERSION 3.25)
set(view ${BUILD_DIR}/tests/wine/listing)
file(REMOVE_RECURSE ${view})
file(GLOB_RECURSE test_files RELATIVE ${BUILD_DIR} ${BUILD_DIR}/*CTestTestfile.cmake)
foreach(file IN LISTS test_files)
  get_filename_component(dir ${file} DIRECTORY)
  file(COPY ${BUILD_DIR}/${file} DESTINATION ${view}/${dir})
endforeach()
execute_process(COMMAND ${CTEST} --show-only=json-v1 WORKING_DIRECTORY ${view}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed (${rc})")
endif()
string(JSON count LENGTH "${listing}" tests)
set(missing "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${listing}" tests ${i} name)
  if(name MATCHES "^wine_prefix_(up|down|required)$")
    continue()
  endif()
  set(required "")
  string(JSON properties ERROR_VARIABLE none GET "${listing}" tests ${i} properties)
  if(NOT none)
    string(JSON n LENGTH "${properties}")
    math(EXPR n_last "${n} - 1")
    foreach(j RANGE ${n_last})
      string(JSON property GET "${properties}" ${j} name)
      if(property STREQUAL "FIXTURES_REQUIRED")
        string(JSON required GET "${properties}" ${j} value)
      endif()
    endforeach()
  endif()
  if(NOT required MATCHES "\"wine_prefix\"")
    list(APPEND missing "${name}")
  endif()
endforeach()
if(missing)
  list(LENGTH missing n_missing)
  list(JOIN missing "\n  " names)
  message(FATAL_ERROR "${n_missing} of ${count} tests do not require the fixture wine_prefix:\n  ${names}")
endif()
message(STATUS "every test of the ${count} requires wine_prefix, but its steps and this check")
