# One GoogleTest executable per test area.
#
#   lockgate_test(<name> SOURCES <file>... LIBS <target>... [OWN_MAIN] [QT])
#
# Without OWN_MAIN the executable gets GoogleTest's main. QT adds the Qt
# widget headers to the precompiled header (for the window tests). Register
# the tests with gtest_discover_tests as the area needs.
include(GoogleTest)

function(lockgate_test name)
  cmake_parse_arguments(arg "OWN_MAIN;QT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  lockgate_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # GoogleTest (and Qt for the window tests) is most of what a test file
  # costs to compile: it is parsed once per executable instead.
  set(headers <gtest/gtest.h> <string> <vector> <memory> <functional> <chrono> <thread> <filesystem>)
  if(arg_QT)
    list(APPEND headers <QtWidgets>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
  # Through a precompiled header GCC 12 no longer treats the standard
  # library's inlined string copies as system code and reports false
  # out-of-bounds copies at -O2 (its known std::string false positives).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()
