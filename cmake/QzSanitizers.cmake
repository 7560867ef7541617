if(QZ_SANITIZE)
  set(QZ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${QZ_SAN_FLAGS})
  add_link_options(${QZ_SAN_FLAGS})
endif()

if(QZ_BUILD_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QZ_BUILD_FUZZ needs clang (libFuzzer)")
endif()

if(QZ_BUILD_FUZZ)
  # Coverage in the libraries as well, so the fuzzers steer by what the readers do and not
  # only by their own entry files.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Unoptimised code ran each fuzz input more than twice as slowly; -O1 keeps the
  # sanitizers' reports whole.
  add_compile_options(-O1)
endif()
