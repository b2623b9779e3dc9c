# zk_header_only(<target> <package> <version> <imported target> <header> <Debian package>):
# the INTERFACE target <target> for a header-only package found by its CMake config,
# <header> one of its headers as included ("CLI/CLI.hpp"). A cross build cannot use the
# native package's include directory (/usr/include would hide the target's own C library
# headers), so it gets a directory that holds only the folder of that header.
function(zk_header_only target package version imported header debian_package)
  find_package(${package} ${version} CONFIG QUIET)
  if(NOT ${package}_FOUND AND CMAKE_CROSSCOMPILING)
    find_package(${package} ${version} CONFIG QUIET NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT ${package}_FOUND)
    message(FATAL_ERROR "${package} not found: install the Debian package ${debian_package}")
  endif()
  add_library(${target} INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
    find_path(${target}_header_dir ${header} PATHS ${includes} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    get_filename_component(folder "${header}" DIRECTORY)
    set(only "${CMAKE_CURRENT_BINARY_DIR}/${target}-include")
    file(MAKE_DIRECTORY "${only}")
    file(CREATE_LINK "${${target}_header_dir}/${folder}" "${only}/${folder}" SYMBOLIC)
    target_include_directories(${target} SYSTEM INTERFACE "${only}")
  else()
    target_link_libraries(${target} INTERFACE ${imported})
  endif()
endfunction()
