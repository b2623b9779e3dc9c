# Loaded by the MinGW-w64 toolchain after CMake's platform files: Windows file names for
# shared libraries and their import libraries, as a native Windows toolchain gives them.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_SUFFIX ".lib")
