# Warnings for our own targets; linked PRIVATE so they never leak to consumers.
add_library(qz_warnings INTERFACE)
target_compile_options(qz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-unused-parameter
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)

# Strict IEEE-754 semantics are a requirement (FpuCheck): refuse anything that relaxes them.
foreach(flags CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_CXX_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELWITHDEBINFO)
  if("${${flags}}" MATCHES "fast-math|Ofast|associative-math")
    message(FATAL_ERROR "${flags} relaxes floating-point semantics: ${${flags}}")
  endif()
endforeach()
