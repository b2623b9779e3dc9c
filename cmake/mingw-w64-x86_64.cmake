# Cross build for 64-bit Windows with MinGW-w64, posix threads flavour.
#
#   cmake --preset windows        (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
#
# Everything is linked statically against the compiler's runtimes (libgcc, libstdc++,
# winpthread), so that a DLL imports nothing but KERNEL32.dll and the system C runtime
# msvcrt.dll. With the posix flavour, -static-libgcc -static-libstdc++ alone would still
# leave an import of libwinpthread-1.dll; -static removes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(zk_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${zk_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zk_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${zk_mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${zk_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The DLLs carry the names a Windows host expects (zorvane.dll with import library
# zorvane.lib), not the lib-prefixed names MinGW gives by default.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-names.cmake")
