#!/usr/bin/env bash
# Runs every benchmark and prints one table of the figures against their targets; writes the
# table and each benchmark's own figures as CSV under bench-results/<date-time>/.
#
#   scripts/bench.sh                installs what is missing and builds first (scripts/setup.sh)
#
#   BENCH_SIZES="10 30 100 500"               listed items of the whole runs, shipped build
#   BENCH_NOWAIT_SIZES="10 30 100 500 1000 2000"   the same with the pauses built as zero
#   BENCH_ITEM_COUNT=100                      items of the step-by-step comparison with a bare client
#   BENCH_QUICK=1                             a short pass (10 30 / 10 30 100 items; 30 compared)
#   BENCH_OUT=DIR                             where the results go (default bench-results)
#
# With the pauses of 1 s, the whole runs last about 2 s per item: some 25 minutes for the default
# sizes. Benchmarks measure; they never fail on a figure. The exit status is non-zero only when a
# benchmark could not run (a run that did not lower every price counts as that).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
say() { printf '%s\n' "bench: $*" >&2; }

if [[ -n "${BENCH_QUICK:-}" ]]; then
    sizes="${BENCH_SIZES:-10 30}"
    nowait_sizes="${BENCH_NOWAIT_SIZES:-10 30 100}"
    item_count="${BENCH_ITEM_COUNT:-30}"
else
    sizes="${BENCH_SIZES:-10 30 100 500}"
    nowait_sizes="${BENCH_NOWAIT_SIZES:-10 30 100 500 1000 2000}"
    item_count="${BENCH_ITEM_COUNT:-100}"
fi

# The shipped build (pauses of 1 s) in build/, and the variant without pauses in build-nowait/.
CMAKE_ARGS="${CMAKE_ARGS:-} -DZELKORA_WAIT_TIME=1 -DCMAKE_BUILD_TYPE=RelWithDebInfo" \
    scripts/setup.sh zelkora-discount zelkora-demo-market bench_micro bench_run bench_session \
    bench_element bench_item zelkora-price-report bench_report
configure_log="$(mktemp)"
if ! cmake -S . -B build-nowait -G Ninja -DZELKORA_WAIT_TIME=0 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DZELKORA_BENCH=OFF \
    >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    exit 1
fi
rm -f "$configure_log"
ninja -C build-nowait zelkora-discount

out="${BENCH_OUT:-bench-results}/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/logs"
say "results in $out"

say "session micro-benchmarks (Google Benchmark)"
# JSON: its CSV form cannot hold counters that only some benchmarks have; summarize.py writes
# micro.csv from it.
build/bench/bench_micro --benchmark_out="$out/micro.json" --benchmark_out_format=json

say "start-up to the first WebSocket command"
build/bench/bench_run startup --tool build/zelkora-discount --runs 30 --csv "$out/startup.csv"

say "one item of the discount pass, step by step: the tool beside a bare client"
# First that the bare client sends what the tool sends (a run of the built tool, recorded), then
# the two side by side on $item_count items.
build/bench/bench_item wire --tool build-nowait/zelkora-discount --out "$out/logs" \
    >"$out/wire.txt"
tail -n 1 "$out/wire.txt"
build/bench/bench_item compare --items "$item_count" --csv "$out/item.csv"

say "whole runs without pauses: $nowait_sizes items"
# shellcheck disable=SC2086  # the sizes are separate arguments
build/bench/bench_run runs --tool build-nowait/zelkora-discount --label no-pause --wait-time 0 \
    --csv "$out/runs.csv" --log-dir "$out/logs" $nowait_sizes

say "whole runs of the shipped build (2 s of pauses per item): $sizes items"
# shellcheck disable=SC2086
build/bench/bench_run runs --tool build/zelkora-discount --label shipped --wait-time 1 \
    --csv "$out/runs.csv" --log-dir "$out/logs" $sizes

say "price history report on a year of daily runs of a 500-item shop"
build/bench/bench_report --runs 5 | tee "$out/report.txt"

echo
python3 bench/summarize.py "$out"
