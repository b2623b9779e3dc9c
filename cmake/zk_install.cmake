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
#                         LICENSE, README and the documentation
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  set(zk_docdir doc)
  set(zk_licensedir .)
else()
  set(zk_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/zorvane-kelmir)
  set(zk_licensedir ${zk_docdir})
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

if(ZK_BUILD_TOOLS)
  install(TARGETS zkctl zkdev RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    file(RELATIVE_PATH zk_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(zkctl zkdev PROPERTIES INSTALL_RPATH "$ORIGIN/${zk_bin_to_lib}")
  endif()
  zk_version_info(zkctl PRODUCT "Zorvane and Kelmir" DESCRIPTION "zkctl: command-line host of Zorvane and Kelmir")
  zk_version_info(zkdev PRODUCT "Zorvane and Kelmir" DESCRIPTION "zkdev: device simulator for Zorvane and Kelmir")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${zk_licensedir})
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${zk_licensedir})
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION ${zk_docdir} FILES_MATCHING PATTERN "*.md")

# --- release packages: cpack --config <build>/CPackConfig.cmake, or scripts/package.sh ---
set(CPACK_PACKAGE_NAME zorvane-kelmir)
set(CPACK_PACKAGE_VENDOR "the Zorvane and Kelmir developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(zk_arch x64)
  else()
    set(zk_arch x86)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "zorvane-kelmir-${PROJECT_VERSION}-windows-${zk_arch}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the Zorvane and Kelmir developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Serial device libraries for a laser autofocus controller (Zorvane) and an X/Y/Z motion
 platform (Kelmir), with their headers, CMake and pkg-config files and the tools zkctl and zkdev.")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # Installed with DESTDIR, so that what is written at install time (the pkg-config files)
  # names /usr, not the staging folder.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_PREFIX /usr)
endif()
include(CPack)
