#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: unit, protocol and
# end-to-end tests against real headless Chromium and the local demo marketplace.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
