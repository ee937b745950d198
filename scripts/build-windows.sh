#!/usr/bin/env bash
# The Windows build: installs the cross compiler, Wine and GoogleTest's source (Debian packages,
# only for this build and its tests), then configures build-windows/ with the repository's
# toolchain file and builds zelkora-discount.exe, zelkora-price-report.exe and the unit tests, or
# only the targets named as arguments (zelkora-task-file: the Task Scheduler task file in UTF-16). `scripts/build-windows.sh package` makes the zip
# (build-windows/zelkora-discount-<version>-windows-x64.zip).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v apt-get >/dev/null 2>&1; then
  cat >&2 <<EOF2
build-windows: this script installs Debian's packages with apt-get, which this system does not have.
Install MinGW-w64's g++ with POSIX threads, Wine (64-bit), CMake, Ninja, Boost's headers and
GoogleTest's source, then:
  cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  cmake --build build-windows
EOF2
  exit 1
fi

packages=(
  cmake ninja-build libboost1.81-dev
  g++-mingw-w64-x86-64-posix wine64 googletest
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q </dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

build_dir=${WINDOWS_BUILD_DIR:-build-windows}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then  # the toolchain is chosen once, at the first configure
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
fi
if [ $# -eq 0 ]; then
  set -- zelkora-discount zelkora-price-report unit_tests zelkora-task-file
fi
ninja -C "$build_dir" -j"$(nproc)" "$@"
