# One GoogleTest executable per test area.
#
#   lockgate_test(<name> SOURCES <file>... LIBS <target>... [OWN_MAIN] [QT])
#
# Without OWN_MAIN the executable gets GoogleTest's main. QT adds the Qt
# widget headers to the precompiled header (for the window tests). Register
# the tests with gtest_discover_tests as the area needs.
include(GoogleTest)

# The tests' own code needs no optimisation to test the programs' code, which
# keeps the build type's flags; scripts/test compiles it at -O0 with line
# tables only, which halves its compile time in the optimised build.
set(LOCKGATE_TEST_COMPILE_OPTIONS "" CACHE STRING
    "Compile options for the test programs' own sources, after the build type's (e.g. -O0;-g1)")

# Options every test source gets, the precompiled headers' included: they
# must be the same in the one that builds a header and in those that use it.
function(lockgate_test_options target)
  lockgate_warnings(${target})
  target_compile_options(${target} PRIVATE ${LOCKGATE_TEST_COMPILE_OPTIONS})
  # Through a precompiled header GCC 12 no longer treats the standard
  # library's inlined string copies as system code and reports false
  # out-of-bounds copies at -O2 (its known std::string false positives).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# GoogleTest (and Qt for the window tests) is most of what a test file costs
# to compile: it is parsed once per build, in a precompiled header that every
# test executable reuses (one with Qt for the window tests, one without).
function(lockgate_test_pch_holder name)
  cmake_parse_arguments(arg "QT" "" "" ${ARGN})
  set(main ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "// Builds the tests' shared precompiled header.\nint main() { return 0; }\n")
  endif()
  add_executable(${name} ${main})
  lockgate_test_options(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest)
  set(headers <gtest/gtest.h> <string> <vector> <memory> <functional> <chrono> <thread> <filesystem>)
  if(arg_QT)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
    # The widgets the window tests drive, not all of QtWidgets: a header of
    # every Qt class costs more to build than the tests save with it.
    list(APPEND headers <QApplication> <QWidget> <QMainWindow> <QDialog> <QMessageBox> <QLineEdit>
                        <QPlainTextEdit> <QPushButton> <QCheckBox> <QComboBox> <QLabel> <QAction> <QTimer>
                        <QString>)
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

function(lockgate_test name)
  cmake_parse_arguments(arg "OWN_MAIN;QT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  lockgate_test_options(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} lockgate_test_support GTest::gtest)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(arg_QT)
    set(holder lockgate_test_pch_qt)
    if(NOT TARGET ${holder})
      lockgate_test_pch_holder(${holder} QT)
    endif()
  else()
    set(holder lockgate_test_pch)
    if(NOT TARGET ${holder})
      lockgate_test_pch_holder(${holder})
    endif()
  endif()
  target_precompile_headers(${name} REUSE_FROM ${holder})
endfunction()
