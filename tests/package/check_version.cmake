# cmake -DPROGRAMS=<list> -DVERSION=<x.y.z> [-DEMULATOR=wine] -P check_version.cmake
# Each program answers --version with exactly "<name> <version>" and exit status 0.
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name "${program}" NAME_WE)
  execute_process(COMMAND ${EMULATOR} "${program}" --version
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}")
    message(FATAL_ERROR "${name} --version: status ${rc}, output '${out}' ${err}; expected '${name} ${VERSION}'")
  endif()
  message(STATUS "${name} --version: ${out}")
endforeach()
