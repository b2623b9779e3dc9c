# zk_limit_exports(<target> <list file>)
# Lets a shared library export exactly the names in <list file> (one per line) and
# nothing else, whatever the compiler instantiates.
function(zk_limit_exports target list_file)
  file(STRINGS "${list_file}" names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  if(WIN32)
    return()  # on Windows only __declspec(dllexport) names are exported
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  list(JOIN names ";\n    " body)
  file(WRITE "${script}" "{\n  global:\n    ${body};\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  # clang links a sanitizer's runtime into the final executable only, so a sanitized
  # library is left with undefined references to it by design.
  if(NOT ZK_BUILD_FUZZ AND NOT ZK_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}" "${list_file}")
endfunction()
