# The project version, as the public headers, the tools and the Windows version resources
# carry it. The headers hold it as macros written out by hand (a host reads the header as it
# is); configuring fails when they do not say the project's version.

# zk_check_header_version(<header> <macro prefix>)
function(zk_check_header_version header prefix)
  file(STRINGS "${header}" lines REGEX "^#define ${prefix}_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
  set(expected MAJOR ${PROJECT_VERSION_MAJOR} MINOR ${PROJECT_VERSION_MINOR} PATCH ${PROJECT_VERSION_PATCH}
               STRING "\"${PROJECT_VERSION}\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#define ${prefix}_VERSION_([A-Z]+) +(.*[^ ]) *$" "\\1;\\2" pair "${line}")
    list(APPEND found ${pair})
  endforeach()
  if(NOT found STREQUAL expected)
    file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${header}")
    message(FATAL_ERROR
      "${shown}: the ${prefix}_VERSION_MAJOR, _MINOR, _PATCH and _STRING macros must say the project "
      "version ${PROJECT_VERSION} (in that order); found: ${found}")
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()

zk_check_header_version("${PROJECT_SOURCE_DIR}/focus/include/zorvane.h" ZORVANE)
zk_check_header_version("${PROJECT_SOURCE_DIR}/axis/include/kelmir.h" KELMIR)

set(ZK_COPYRIGHT "Copyright (c) 2026 the Zorvane and Kelmir developers. MIT License.")

if(WIN32)
  enable_language(RC)
endif()

# zk_version_info(<target> PRODUCT <name> DESCRIPTION <text>)
# The tools learn the version as ZK_VERSION_STRING; on Windows every binary also gets a
# version resource (file and product version, product name, description, original file
# name, copyright), which Explorer's details and installers read.
function(zk_version_info target)
  cmake_parse_arguments(arg "" "PRODUCT;DESCRIPTION" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE ZK_VERSION_STRING="${PROJECT_VERSION}")
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZK_RC_FILETYPE VFT_DLL)
    set(ZK_RC_FILENAME "${target}.dll")
  else()
    set(ZK_RC_FILETYPE VFT_APP)
    set(ZK_RC_FILENAME "${target}.exe")
  endif()
  set(ZK_RC_NAME ${target})
  set(ZK_RC_PRODUCT "${arg_PRODUCT}")
  set(ZK_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(ZK_RC_VERSION_WORDS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${PROJECT_BINARY_DIR}/version/${target}.rc" @ONLY)
  target_sources(${target} PRIVATE "${PROJECT_BINARY_DIR}/version/${target}.rc")
endfunction()
