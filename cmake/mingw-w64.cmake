# The part of the MinGW-w64 cross toolchains that the 64-bit and 32-bit files share; they
# set zk_mingw_triplet and CMAKE_SYSTEM_PROCESSOR, then include this.
#
# Everything is linked statically against the compiler's runtimes (libgcc, libstdc++,
# winpthread), so that a DLL imports nothing but KERNEL32.dll and the system C runtime
# msvcrt.dll. With the posix flavour, -static-libgcc -static-libstdc++ alone would still
# leave an import of libwinpthread-1.dll; -static removes it.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${zk_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zk_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${zk_mingw_triplet}-windres)
set(CMAKE_STRIP ${zk_mingw_triplet}-strip)

# The target's own libraries and headers, and whatever root a host project adds with
# -DCMAKE_FIND_ROOT_PATH (a staged install of these libraries, for one).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${zk_mingw_triplet})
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
