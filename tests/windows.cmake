# The Windows build's tests: GoogleTest built from Debian's source package with the same cross
# compiler, and the unit tests that know no system, with the Windows side of the platform's own
# and the connect to every address of a host (real sockets on ::1 and 127.0.0.1).
# (The run log's tests stay on Linux: they use glibc's fopencookie and POSIX regular expressions.)
# They run under Wine (scripts/test-windows.sh); the end-to-end tests of the Windows programs are
# in that script too, against the build machine's Chromium and demo marketplace.
set(ZELKORA_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's source folder")
if(NOT EXISTS ${ZELKORA_GTEST_SOURCE}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest's source is not in ${ZELKORA_GTEST_SOURCE} "
                      "(Debian: apt-get install googletest)")
endif()
add_library(zelkora_gtest STATIC ${ZELKORA_GTEST_SOURCE}/src/gtest-all.cc
                                 ${ZELKORA_GTEST_SOURCE}/src/gtest_main.cc)
target_include_directories(zelkora_gtest SYSTEM PUBLIC ${ZELKORA_GTEST_SOURCE}/include
                                         PRIVATE ${ZELKORA_GTEST_SOURCE})
target_link_libraries(zelkora_gtest PUBLIC Threads::Threads)

add_executable(unit_tests
  ${CMAKE_SOURCE_DIR}/tests/unit/tabs_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/text_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/platform_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/protocol/dial_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/windows/platform_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/windows/system_test.cpp)
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(unit_tests PRIVATE zelkora zelkora_report zelkora_gtest)
target_compile_options(unit_tests PRIVATE ${ZELKORA_WARNINGS})
target_precompile_headers(unit_tests REUSE_FROM zelkora)
# A stand-in for the browser that the platform's tests start (beside unit_tests.exe).
add_executable(stand_in_browser ${CMAKE_SOURCE_DIR}/tests/windows/stand_in_browser.cpp)
add_dependencies(unit_tests stand_in_browser)
add_test(NAME windows_unit_tests COMMAND unit_tests)
set_tests_properties(windows_unit_tests PROPERTIES LABELS windows TIMEOUT 300)
