# Run by `cmake --install`: writes lib/pkgconfig/<name>.pc for the prefix installed into
# (CMAKE_INSTALL_PREFIX as the install sees it, under DESTDIR when that is set). Outside
# the system's own library folders the file adds an RPATH, so that a program linked with
# it starts without LD_LIBRARY_PATH.
set(zk_pc_full_libdir "${CMAKE_INSTALL_PREFIX}/${zk_pc_libdir}")
set(zk_pc_rpath "")
if(NOT zk_pc_full_libdir MATCHES "^/(usr/)?lib(32|64)?$" AND NOT zk_pc_full_libdir STREQUAL "/usr/lib/${zk_pc_multiarch}")
  set(zk_pc_rpath " -Wl,-rpath,\${libdir}")
endif()
set(zk_pc_file "$ENV{DESTDIR}${zk_pc_full_libdir}/pkgconfig/${zk_pc_name}.pc")
message(STATUS "Installing: ${zk_pc_file}")
file(WRITE "${zk_pc_file}" "prefix=${CMAKE_INSTALL_PREFIX}
libdir=\${prefix}/${zk_pc_libdir}
includedir=\${prefix}/${zk_pc_includedir}

Name: ${zk_pc_package}
Description: ${zk_pc_description}
Version: ${zk_pc_version}
Libs: -L\${libdir} -l${zk_pc_library}${zk_pc_rpath}
Cflags: -I\${includedir}
")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zk_pc_file}")
