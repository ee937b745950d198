# The Windows build (cross-compiled with MinGW-w64, see mingw-w64-x86_64.cmake): Boost from the
# build machine's headers, Boost.JSON and Boost.URL compiled into the programs, and programs that
# are one static file each, with no DLL beside them.

# An include folder that holds only a link to Boost's headers: the rest of the build machine's
# /usr/include (its C library's headers) must not reach the cross compiler.
set(ZELKORA_BOOST_HEADERS /usr/include/boost CACHE PATH "The folder of Boost's headers")
if(NOT EXISTS ${ZELKORA_BOOST_HEADERS}/version.hpp)
  message(FATAL_ERROR "Boost's headers are not in ${ZELKORA_BOOST_HEADERS} "
                      "(set ZELKORA_BOOST_HEADERS)")
endif()
set(boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK ${ZELKORA_BOOST_HEADERS} ${boost_include}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_include})
# BOOST_SYSTEM_USE_UTF8: the system's error texts (a failed connect's) come in UTF-8, as every
# text of the tool, not in the ANSI code page.
target_compile_definitions(Boost::headers INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  BOOST_SYSTEM_USE_UTF8)

add_library(zelkora_boost_compiled STATIC ${CMAKE_SOURCE_DIR}/src/platform/windows_boost.cpp)
target_link_libraries(zelkora_boost_compiled PUBLIC Boost::headers ws2_32 mswsock)
add_library(Boost::json ALIAS zelkora_boost_compiled)
add_library(Boost::url ALIAS zelkora_boost_compiled)

# Asio and Beast make object files with more sections than COFF's default allows.
add_compile_options(-Wa,-mbig-obj)
# One file per program: the C++ runtime, winpthreads and libgcc linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# Each program's manifest: UTF-8 as its code page (on Windows 10 1903 and later; the programs
# read their arguments and environment as UTF-16 anyway), paths longer than 260 characters where
# the system's policy allows them (the programs give a long path the "\\?\" form anyway), and
# the console's modern behaviour.
enable_language(RC)
set(ZELKORA_WINDOWS_RESOURCES ${CMAKE_SOURCE_DIR}/src/platform/windows.rc)
