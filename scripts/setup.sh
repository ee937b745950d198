#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages only; elsewhere it says what to
# install and stops), then configures and builds into build/: every target, or only those named as
# arguments. Idempotent: packages already present are skipped, and `apt-get update` runs at most
# once, only when something must be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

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

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgtest-dev libbenchmark-dev
  chromium curl python3 procps
  node-react node-react-dom
  fonts-ipafont-gothic
  dpkg-dev lintian groff-base
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # python3 may come from elsewhere than Debian's package; take any working one.
    if [ "$p" = python3 ] && command -v python3 >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q </dev/null
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build_dir" -j"$(nproc)" "$@"
