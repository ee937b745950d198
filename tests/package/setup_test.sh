#!/usr/bin/env bash
# scripts/setup.sh on a system without apt-get: it stops at once, with status 1, and says what to
# install and how to build by hand. Run with a PATH that holds only what the script's first lines
# use, so nothing else can be found or run.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in bash dirname cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

status=0
out=$(cd /tmp && PATH=$bin "$bin/bash" "$source_dir/scripts/setup.sh" 2>&1) || status=$?
echo "$out"

failures=0
[ "$status" -eq 1 ] || { echo "FAIL: exit status $status, want 1" >&2; failures=$((failures + 1)); }
for text in apt-get C++20 CMake Ninja 'Boost 1.81 or later, with its JSON and URL' GoogleTest \
  Chromium 'cmake -S . -B build -G Ninja' 'cmake --build build' 'cmake --install build' README.md; do
  grep -qF -- "$text" <<<"$out" || { echo "FAIL: no \"$text\"" >&2; failures=$((failures + 1)); }
done
if [ "$failures" -gt 0 ]; then
  echo "setup test: $failures failures" >&2
  exit 1
fi
echo "setup test: all checks passed"
