#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages only; elsewhere it says what to
# install and stops), then configures and builds into build/: every target, or only those named as
# arguments. Idempotent: packages already present are skipped, and `apt-get update` runs at most
# once, only when something must be installed.
#
#   scripts/setup.sh [--programs] [TARGET...]
#
# --programs (scripts/demo.sh): only what the programs and the demo need; the packages that only
# the tests and benchmarks use (GoogleTest, Google Benchmark, lintian, dpkg-dev, groff, systemd)
# are left out, and while they are missing the build is configured without the tests and
# benchmarks. A later set-up without --programs installs them and configures both back in.
set -euo pipefail
cd "$(dirname "$0")/.."

programs_only=false
if [ "${1:-}" = --programs ]; then
  programs_only=true
  shift
fi

if ! command -v apt-get >/dev/null 2>&1; then
  cat >&2 <<EOF
setup: this script installs Debian's packages with apt-get, which this system does not have.
Install these with your system's package manager:
  - a C++ compiler with C++20 (GCC 12 or later, or a recent Clang)
  - CMake 3.25 or later, and Ninja
  - Boost 1.81 or later, with its JSON and URL libraries
  - GoogleTest, and Google Benchmark (both only for the tests and benchmarks)
  - Chromium or Google Chrome
Then configure and build by hand, in $PWD:
  cmake -S . -B build -G Ninja
  cmake --build build
  ctest --test-dir build -L unit          # the unit tests
To build only the programs, without GoogleTest and Google Benchmark:
  cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF
  cmake --build build
  cmake --install build                   # into /usr/local; --prefix DIR for elsewhere
README.md has a section on macOS with Homebrew.
EOF
  exit 1
fi

# The programs and scripts/demo.sh: the build, the browser, the demo's fonts, curl/python3 and ps.
program_packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  chromium curl python3 procps
  fonts-ipafont-gothic
)
# Only the tests and benchmarks: the test frameworks, and the package test's tools (the Debian
# package and lintian, the manual pages, systemd-analyze for the daily run's units).
test_packages=(
  libgtest-dev libbenchmark-dev
  dpkg-dev lintian groff-base
  systemd
)

# The packages of "$@" that are not installed.
missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      # python3 may come from elsewhere than Debian's package; take any working one.
      if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then continue; fi
      echo "$p"
    fi
  done
}

if $programs_only; then
  mapfile -t missing < <(missing_of "${program_packages[@]}")
else
  mapfile -t missing < <(missing_of "${program_packages[@]}" "${test_packages[@]}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q </dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

build_dir=${BUILD_DIR:-build}
# Tests and benchmarks are configured out only while what they need is missing, and back in by the
# full set-up. CMAKE_ARGS come last, so the caller's choice wins.
configure=()
if $programs_only; then
  if [ -n "$(missing_of "${test_packages[@]}")" ]; then
    configure=(-DBUILD_TESTING=OFF -DZELKORA_BENCH=OFF)
  fi
elif grep -qx 'BUILD_TESTING:BOOL=OFF' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  configure=(-DBUILD_TESTING=ON -DZELKORA_BENCH=ON)
fi
cmake -S . -B "$build_dir" -G Ninja "${configure[@]}" ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build_dir" -j"$(nproc)" "$@"
