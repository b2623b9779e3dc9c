# ZK_SANITIZE: sanitizers for every target, as -fsanitize takes them: "address,undefined"
# (the asan preset) or "thread" (the tsan preset). Every report ends the program, so a
# finding fails its test.
set(ZK_SANITIZE "" CACHE STRING "Sanitizers for every target, as -fsanitize takes them: address,undefined or thread")

if(ZK_SANITIZE)
  add_compile_options(-fsanitize=${ZK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZK_SANITIZE})

  # The sanitizer's shared runtime, for programs that are not sanitized themselves.
  if(ZK_SANITIZE MATCHES "thread")
    set(zk_runtime tsan)
  else()
    set(zk_runtime asan)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(zk_runtime "libclang_rt.${zk_runtime}-${CMAKE_SYSTEM_PROCESSOR}.so")
  else()
    set(zk_runtime "lib${zk_runtime}.so")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${zk_runtime}
                  OUTPUT_VARIABLE ZK_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# zk_sanitizer_env(<var> <program> [args...]): the environment in which <program>, not
# sanitized itself (an interpreter, a virtual machine), can load the sanitized libraries:
# the runtime preloaded, and the program's own leaks at exit not reported. Empty in an
# ordinary build; "unusable" when the program does not run with the runtime preloaded
# (clang 14's shared TSan runtime crashes any program), so that its test can be skipped.
# The probe runs <program> with [args...], which should do next to nothing.
function(zk_sanitizer_env var program)
  set(env "")
  if(ZK_SANITIZE)
    set(env "LD_PRELOAD=${ZK_SANITIZER_RUNTIME}" "ASAN_OPTIONS=detect_leaks=0")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} "${program}" ${ARGN}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      set(env "unusable")
    endif()
  endif()
  set(${var} "${env}" PARENT_SCOPE)
endfunction()

# zk_sanitized_test(<test> <program> [args...]): lets <test>, which runs the unsanitized
# <program>, load the sanitized libraries (see zk_sanitizer_env); where that cannot work
# the test is disabled, and the configure step says so. Nothing in an ordinary build.
# Such a test may start the project's own programs from <program>, and they inherit the
# preload: with gcc they share that shared runtime, but clang links a static runtime into
# them, which a second copy breaks.
function(zk_sanitized_test test program)
  zk_sanitizer_env(env "${program}" ${ARGN})
  if(env AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(STATUS "${test}: disabled, clang's sanitized programs cannot run with the runtime preloaded")
    set_tests_properties(${test} PROPERTIES DISABLED TRUE)
  elseif(env STREQUAL "unusable")
    message(STATUS "${test}: disabled, ${program} does not run with ${ZK_SANITIZER_RUNTIME} preloaded")
    set_tests_properties(${test} PROPERTIES DISABLED TRUE)
  elseif(env)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
  endif()
endfunction()
