# Cross build for 32-bit Windows (x86) with MinGW-w64, posix threads flavour, static
# runtime: DLLs for 32-bit hosts (32-bit LabVIEW, .NET programs run as x86, ...). The
# exports are cdecl and undecorated, as on x64.
#
#   cmake --preset windows-x86    (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(zk_mingw_triplet i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake")
