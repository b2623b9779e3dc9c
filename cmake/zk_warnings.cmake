# Warnings as errors for every target of the project.
add_library(zk_warnings INTERFACE)
if(MSVC)
  target_compile_options(zk_warnings INTERFACE /W4 /WX /utf-8)
else()
  target_compile_options(zk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)
endif()
