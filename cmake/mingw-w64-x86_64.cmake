# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: GCC with
# POSIX threads, so std::thread and std::mutex work). Used by scripts/build-windows.sh:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELKORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELKORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELKORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELKORA_MINGW_PREFIX}-windres)

# Only the cross compiler's own headers and libraries: never the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELKORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run the programs under Wine.
find_program(ZELKORA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZELKORA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELKORA_WINE})
endif()
