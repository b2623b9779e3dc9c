# What `cmake --install` puts in place, and the release packages made from it (CPack):
#   include/              zorvane.h, kelmir.h
#   lib/ (bin/ on Windows) the shared libraries (with their SONAME on Linux); on Windows
#                         the import libraries and a .def file per library in lib/
#   lib/cmake/Zorvane/, lib/cmake/Kelmir/
#                         CMake packages: imported targets Zorvane::zorvane, Kelmir::kelmir,
#                         compatible within one major version
#   lib/pkgconfig/        zorvane.pc, kelmir.pc (not on Windows)
#   bin/                  zkctl, zkdev (they find the libraries in ../lib without
#                         LD_LIBRARY_PATH)
#   share/doc/zorvane-kelmir/ (doc/ on Windows, with LICENSE and README at the top)
#                         LICENSE, README, the documentation with its images, and
#                         examples/ (C, C++, C#, Python hosts)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A distribution's package names its own documentation folder, and carries the licence in
# its copyright file instead.
set(ZK_INSTALL_DOCDIR "" CACHE STRING "Documentation folder under the prefix (default: share/doc/zorvane-kelmir, doc on Windows)")
option(ZK_INSTALL_LICENSE "Install LICENSE beside the documentation" ON)

if(WIN32)
  set(zk_docdir doc)
  set(zk_licensedir .)
  set(zk_examplesdir examples)
else()
  set(zk_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorvane-kelmir)
  if(ZK_INSTALL_DOCDIR)
    set(zk_docdir ${ZK_INSTALL_DOCDIR})
  endif()
  set(zk_licensedir ${zk_docdir})
  set(zk_examplesdir ${zk_docdir}/examples)
endif()

# zk_install_library(<target> <package> <header> <export list> <description>)
function(zk_install_library target package header exports description)
  install(TARGETS ${target} EXPORT ${package}Targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES "${header}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  set(cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  install(EXPORT ${package}Targets NAMESPACE ${package}:: DESTINATION ${cmakedir})
  set(ZK_PACKAGE ${package})
  set(ZK_PACKAGE_TARGET ${target})
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/package-config.cmake.in"
                                "${PROJECT_BINARY_DIR}/package/${package}Config.cmake"
                                INSTALL_DESTINATION ${cmakedir})
  # Same major version: a host asking for 1.x does not take 0.x, nor 2.x.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/${package}ConfigVersion.cmake"
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/package/${package}Config.cmake"
                "${PROJECT_BINARY_DIR}/package/${package}ConfigVersion.cmake"
          DESTINATION ${cmakedir})

  if(WIN32)
    # A module-definition file from the export list, for a host that makes an import
    # library of its own toolchain (lib /def:zorvane.def /machine:x64).
    file(STRINGS "${exports}" names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(JOIN names "\n    " body)
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/package/${target}.def"
         CONTENT "LIBRARY ${target}.dll\nEXPORTS\n    ${body}\n")
    install(FILES "${PROJECT_BINARY_DIR}/package/${target}.def" DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    # pkg-config file, written at install time for the prefix installed into. Outside the
    # system's own library folders it adds an RPATH, so that a program linked with it starts
    # without LD_LIBRARY_PATH.
    string(TOLOWER "${package}" pc)
    install(CODE "
      set(zk_pc_name ${pc})
      set(zk_pc_package ${package})
      set(zk_pc_description \"${description}\")
      set(zk_pc_version ${PROJECT_VERSION})
      set(zk_pc_library ${target})
      set(zk_pc_libdir ${CMAKE_INSTALL_LIBDIR})
      set(zk_pc_includedir ${CMAKE_INSTALL_INCLUDEDIR})
      set(zk_pc_multiarch \"${CMAKE_LIBRARY_ARCHITECTURE}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/zk_pkgconfig.cmake\")")
  endif()
endfunction()

zk_install_library(zorvane Zorvane "${PROJECT_SOURCE_DIR}/focus/include/zorvane.h"
                   "${PROJECT_SOURCE_DIR}/focus/exports.txt" "Laser autofocus controller library")
zk_install_library(kelmir Kelmir "${PROJECT_SOURCE_DIR}/axis/include/kelmir.h"
                   "${PROJECT_SOURCE_DIR}/axis/exports.txt" "X/Y/Z motion platform library")
zk_version_info(zorvane PRODUCT Zorvane DESCRIPTION "Zorvane: laser autofocus controller library")
zk_version_info(kelmir PRODUCT Kelmir DESCRIPTION "Kelmir: X/Y/Z motion platform library")

if(NOT WIN32)
  # Installed straight into the system (no DESTDIR) by root: refresh the loader's cache, as
  # the Debian package's trigger does, so that a program linked by hand with -lzorvane
  # starts at once (/usr/local/lib is found through the cache only).
  install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
      execute_process(COMMAND id -u OUTPUT_VARIABLE zk_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(zk_uid STREQUAL "0")
        message(STATUS "Running ldconfig")
        execute_process(COMMAND ldconfig)
      endif()
    endif()
  ]])
endif()

if(ZK_BUILD_TOOLS AND WIN32)
  install(TARGETS zkctl zkdev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
elseif(ZK_BUILD_TOOLS)
  # The tools find the libraries in ../lib without LD_LIBRARY_PATH (no run path at all when
  # CMAKE_SKIP_INSTALL_RPATH is set, as a distribution's build does). The run path is written
  # into the installed copy here rather than through INSTALL_RPATH: for that, CMake reserves
  # room in the build tree's run path with empty entries, which make the loader search the
  # current directory. The build tree's run path (absolute folders) is always the longer.
  install(PROGRAMS $<TARGET_FILE:zkctl> $<TARGET_FILE:zkdev> DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${CMAKE_BINARY_DIR}/man/zkctl.1" "${CMAKE_BINARY_DIR}/man/zkdev.1"
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  file(RELATIVE_PATH zk_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(zk_runpath "$ORIGIN/${zk_bin_to_lib}")
  if(CMAKE_SKIP_INSTALL_RPATH OR CMAKE_SKIP_RPATH)
    set(zk_runpath "")
  endif()
  install(CODE "
    foreach(program zkctl zkdev)
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
      unset(old_runpath)
      file(READ_ELF \"\${installed}\" RUNPATH old_runpath)
      if(old_runpath AND \"${zk_runpath}\" STREQUAL \"\")
        file(RPATH_REMOVE FILE \"\${installed}\")
      elseif(old_runpath)
        file(RPATH_SET FILE \"\${installed}\" NEW_RPATH \"${zk_runpath}\")
      endif()
    endforeach()")
endif()
if(ZK_BUILD_TOOLS)
  zk_version_info(zkctl PRODUCT "Zorvane and Kelmir" DESCRIPTION "zkctl: command-line host of Zorvane and Kelmir")
  zk_version_info(zkdev PRODUCT "Zorvane and Kelmir" DESCRIPTION "zkdev: device simulator for Zorvane and Kelmir")
endif()

if(ZK_INSTALL_LICENSE)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${zk_licensedir})
endif()
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zk_arch x64)
    set(zk_bits 64)
    set(zk_machine x64)
  else()
    set(zk_arch x86)
    set(zk_bits 32)
    set(zk_machine x86)
  endif()
  # The zip's own README names what the zip holds; the project's README goes with the docs.
  configure_file("${PROJECT_SOURCE_DIR}/cmake/zip-readme.md.in" "${PROJECT_BINARY_DIR}/package/README.md" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/package/README.md" DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${zk_docdir} RENAME project-README.md)
  install(FILES "${PROJECT_SOURCE_DIR}/CHANGELOG.md" DESTINATION .)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md" DESTINATION ${zk_docdir})
endif()
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION ${zk_docdir}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
# The examples as sources, without the build tree's own list of them.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION ${zk_examplesdir}
        PATTERN "CMakeLists.txt" EXCLUDE)

# --- the Windows zip: cpack --config <build>/CPackConfig.cmake, or scripts/package.sh (which
# adds the Python wheel and the .NET assembly); the Debian packages come from debian/ ---
if(NOT WIN32)
  return()
endif()
set(CPACK_PACKAGE_NAME zorvane-kelmir)
set(CPACK_PACKAGE_VENDOR "the Zorvane and Kelmir developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "zorvane-kelmir-${PROJECT_VERSION}-windows-${zk_arch}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
