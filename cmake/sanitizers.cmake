# The sanitizer builds. They exclude one another: AddressSanitizer with
# UndefinedBehaviorSanitizer (LOCKGATE_SANITIZE), the same under libFuzzer's
# coverage (LOCKGATE_FUZZ, clang only), or ThreadSanitizer (LOCKGATE_TSAN).
if((LOCKGATE_SANITIZE AND LOCKGATE_TSAN) OR (LOCKGATE_FUZZ AND LOCKGATE_TSAN))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: use a build of its own")
endif()

if(LOCKGATE_SANITIZE OR LOCKGATE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LOCKGATE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LOCKGATE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # Coverage for the fuzzer in every unit; the fuzz targets alone link
  # libFuzzer's main (fuzzing/CMakeLists.txt). Optimised for long runs; a
  # short run in the tests is over before -O1 pays for its compile time.
  set(LOCKGATE_FUZZ_OPTIMIZE "-O1" CACHE STRING "Optimisation of the fuzz build")
  add_compile_options(-fsanitize=fuzzer-no-link ${LOCKGATE_FUZZ_OPTIMIZE})
endif()

if(LOCKGATE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not model a fence on its own (GCC refuses to compile
  # one under it). Asio's fenced blocks order a handler's memory for the
  # thread that runs it; our sockets are used by one thread (or one
  # strand) each, and asio's scheduler and strands hand handlers over under
  # their mutexes, which the sanitizer does see. The same for Boost's asio,
  # under which the HTTPS front end runs.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_FENCED_BLOCK)
  # The timed mutex waits the checker cannot see, made visible to it (see
  # the file); every program of this build gets it.
  add_library(lockgate_tsan_support OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan/MutexClockLock.c)
  link_libraries(lockgate_tsan_support)
endif()
