#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test: unit, protocol and
# end-to-end tests against real headless Chromium and the local demo marketplace; the Windows build
# under Wine (scripts/test-windows.sh). Then the same
# suites again under the sanitizers:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: every test but the three longest
#                end-to-end tests;
#   build-tsan/  ThreadSanitizer: the unit and protocol tests, and the end-to-end tests of the
#                session's page and element steps (only our own process is instrumented).
# Any sanitizer report fails the test that caused it. SANITIZERS=off skips both sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
ctest_args=(--output-on-failure -j"$jobs" --timeout 600)
# The end-to-end tests spend most of their time waiting for the browser and the shop's pauses, so
# on a small machine twice as many tests as cores keep the cores busy (2 cores: the suite in 391 s
# instead of 651 s); from 8 at once on, one per core. Not under the sanitizers: their tests use
# their whole core, and some protocol tests then run out of their bounds.
wide=$((jobs * 2))
if [ "$wide" -gt 8 ]; then wide=$((jobs > 8 ? jobs : 8)); fi
wide_args=(--output-on-failure -j"$wide" --timeout 600)

section() { printf '\n==== %s ====\n' "$*"; }

section "build and test (build/)"
scripts/setup.sh
ctest --test-dir build "${wide_args[@]}"

# The Windows programs, cross-compiled into build-windows/ and tested under Wine. WINDOWS=off
# skips them.
if [ "${WINDOWS:-on}" != off ]; then
  section "Windows build under Wine (build-windows/)"
  scripts/test-windows.sh
fi

if [ "${SANITIZERS:-on}" = off ]; then
  exit 0
fi

# Sanitizer builds skip the benchmarks. UB aborts instead of printing and going on, so that it
# fails its test.
section "AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)"
# The three longest end-to-end tests repeat what shorter ones run once (twenty runs in a row, an
# endless list, a pass stopped after three items of a long shop): in build/ only.
asan_skip='^(RunFault\.TwentyRunsInARowLeaveNothingBehind|BusyShop\.AnEndlessListIsWorkedInFull|ShopStops\.EditPagesThatAllChangedStopThePassAfterThreeItems)$'

BUILD_DIR=build-asan \
  CMAKE_ARGS="-DZELKORA_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined -DZELKORA_BENCH=OFF" \
  scripts/setup.sh
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan "${ctest_args[@]}" -E "$asan_skip"

section "ThreadSanitizer (build-tsan/)"
# Only what the tests run here need: the test programs, and the tool, which one protocol test
# points at something that is not a browser.
BUILD_DIR=build-tsan \
  CMAKE_ARGS="-DZELKORA_SANITIZE=thread -DZELKORA_BENCH=OFF" \
  scripts/setup.sh unit_tests protocol_tests e2e_tests zelkora-discount
# Some kernels randomise the address space more than ThreadSanitizer's runtime can map around
# ("unexpected memory mapping"); running without address randomisation avoids that.
norandom=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  norandom=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"${norandom[@]}" ctest --test-dir build-tsan "${ctest_args[@]}" -L 'unit|protocol'
"${norandom[@]}" ctest --test-dir build-tsan "${ctest_args[@]}" -L e2e -R '^(PageStepsE2E|ElementStepsE2E)\.'
