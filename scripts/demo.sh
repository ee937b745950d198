#!/usr/bin/env bash
# shellcheck disable=SC2317  # the stopping functions run from the EXIT trap
# Runs zelkora-discount once against the local demo market in headless Chromium, then shows each
# item's price before and after the run and the price log files the run wrote, and writes the
# price history report of those files (zelkora-price-report).
#
#   scripts/demo.sh            (installs what is missing and builds first, through scripts/setup.sh;
#                               only what the programs need, not what only the tests use)
#   ZELKORA_DEMO_SIGN_OUT_AFTER=2 scripts/demo.sh
#                              (the shop signs the seller out after its second save: the run stops)
#   ZELKORA_DEMO_RESTORE=1 scripts/demo.sh
#                              (after the run, zelkora-discount --restore puts the prices of the
#                               run's first price log back, and the restore's table is printed)
#
# Everything it starts is stopped on every way out. Its exit status is the tool's.
set -euo pipefail

# The demo's own variables are this script's alone: zelkora-discount refuses a ZELKORA_ variable
# that is none of its settings, so they are kept out of the environment of what it starts.
export -n ZELKORA_DEMO_SIGN_OUT_AFTER ZELKORA_DEMO_RESTORE ZELKORA_BUILD_DIR

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZELKORA_BUILD_DIR:-$repo/build}"  # the build folder of scripts/setup.sh
chromium_bin="${CHROMIUM:-/usr/bin/chromium}"

say() { printf '%s\n' "demo: $*" >&2; }
die() { say "$*"; exit 1; }

# --- HTTP with a bound on every request: curl when present, else python3 -------------------------
http_get() { # URL
    if command -v curl >/dev/null 2>&1; then
        curl -sf --max-time 5 "$1"
    else
        python3 -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1"
    fi
}

# --- what this script starts, stopped on every exit path -----------------------------------------
demo_pid=""
chrome_pid=""
tool_pid=""
work=""
# Whether a process (or any of a process group) still runs; zombies do not count.
alive() { [[ "$(ps -o stat= -p "$1" 2>/dev/null)" =~ ^[^ZX] ]]; }
group_alive() { ps -eo pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^[ZX]/ { found = 1 } END { exit !found }'; }
# Sends TERM, allows 3 s, then KILL. $1: "pid" or "group"; $2: the id.
stop() {
    local check=alive target=$2
    if [[ $1 == group ]]; then check=group_alive; target="-$2"; fi
    kill -TERM -- "$target" 2>/dev/null || true
    for _ in $(seq 30); do "$check" "$2" || break; sleep 0.1; done
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$2" 2>/dev/null || true
}
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    [[ -z "$tool_pid" ]] || stop pid "$tool_pid"
    # Chromium runs in its own session: end its whole process group.
    [[ -z "$chrome_pid" ]] || stop group "$chrome_pid"
    [[ -z "$demo_pid" ]] || stop pid "$demo_pid"
    if [[ -n "$work" ]]; then
        rm -rf "$work/chromium-profile"
        say "work folder kept: $work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

case "${ZELKORA_DEMO_RESTORE:-}" in
    "" | 0 | 1) ;;
    *) die "ZELKORA_DEMO_RESTORE must be 1 (or 0 or empty: off), not \"$ZELKORA_DEMO_RESTORE\"" ;;
esac

# --- the programs ---------------------------------------------------------------------------------
# Install what is missing and build (skipped when a build folder is given explicitly).
if [[ -z "${ZELKORA_BUILD_DIR:-}" ]]; then
    "$repo/scripts/setup.sh" --programs zelkora-discount zelkora-demo-market zelkora-price-report
fi
command -v python3 >/dev/null 2>&1 || die "python3 is needed"
[[ -x "$chromium_bin" ]] || die "Chromium not found at $chromium_bin"
if [[ ! -x "$build/zelkora-discount" || ! -x "$build/zelkora-demo-market" ||
      ! -x "$build/zelkora-price-report" ]]; then
    say "building zelkora-discount, zelkora-demo-market and zelkora-price-report into $build"
    # A new build folder is made without the tests, whose packages the demo does not install.
    configure=()
    [[ -f "$build/CMakeCache.txt" ]] || configure=(-DBUILD_TESTING=OFF -DZELKORA_BENCH=OFF)
    cmake -S "$repo" -B "$build" -G Ninja "${configure[@]}"
    ninja -C "$build" zelkora-discount zelkora-demo-market zelkora-price-report
fi

work="$(mktemp -d /tmp/zelkora-demo.XXXXXX)"
say "work folder: $work"

# --- the demo market ------------------------------------------------------------------------------
# Its own session keeps a Ctrl-C meant for the tool away from it; this script stops it.
demo_args=()
if [[ -n "${ZELKORA_DEMO_SIGN_OUT_AFTER:-}" ]]; then
    [[ "$ZELKORA_DEMO_SIGN_OUT_AFTER" =~ ^[0-9]+$ ]] ||
        die "ZELKORA_DEMO_SIGN_OUT_AFTER must be a count of saves, not \"$ZELKORA_DEMO_SIGN_OUT_AFTER\""
    demo_args+=(--sign-out-after-saves "$ZELKORA_DEMO_SIGN_OUT_AFTER")
fi
setsid "$build/zelkora-demo-market" --port 0 --bind 127.0.0.1 --signin-host localhost \
    --data "$repo/demo/items.json" "${demo_args[@]}" >"$work/demo-market.out" 2>"$work/demo-market.err" </dev/null &
demo_pid=$!
demo_port=""
for _ in $(seq 100); do
    if read -r first <"$work/demo-market.out" 2>/dev/null && [[ "$first" =~ ^listening\ on\ ([0-9]+)$ ]]; then
        demo_port="${BASH_REMATCH[1]}"
        break
    fi
    kill -0 "$demo_pid" 2>/dev/null || die "the demo market ended at start: $(cat "$work/demo-market.err")"
    sleep 0.1
done
[[ -n "$demo_port" ]] || die "the demo market did not start within 10 s"
origin="http://127.0.0.1:$demo_port"
say "demo market at $origin"

# --- headless Chromium ----------------------------------------------------------------------------
debug_port="$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
setsid "$chromium_bin" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --remote-debugging-port="$debug_port" --user-data-dir="$work/chromium-profile" about:blank \
    >"$work/chromium.log" 2>&1 </dev/null &
chrome_pid=$!
ready=""
for _ in $(seq 200); do
    if http_get "http://127.0.0.1:$debug_port/json/version" >/dev/null 2>&1; then
        ready=1
        break
    fi
    kill -0 "$chrome_pid" 2>/dev/null || die "Chromium ended at start; its log: $work/chromium.log"
    sleep 0.1
done
[[ -n "$ready" ]] || die "Chromium's debugging port $debug_port did not answer within 20 s"
say "Chromium debugging on port $debug_port"

# --- the run --------------------------------------------------------------------------------------
http_get "$origin/api/state" >"$work/state-before.json" || die "cannot read the demo market's state"
say "running zelkora-discount (at most 300 s)"
echo "----------------------------------------------------------------------" >&2
# The tool runs as a child waited for with `wait`, so a signal to this script is handled at once
# (the trap ends the tool too); it keeps this script's standard input and terminal.
tool_status=0
(
    cd "$work"
    ZELKORA_ORIGIN="$origin" ZELKORA_SIGNIN_HOST=localhost ZELKORA_DEBUG_PORT="$debug_port" \
        ZELKORA_CHROME=/nonexistent exec timeout --foreground 300 "$build/zelkora-discount"
) <&0 &
tool_pid=$!
wait "$tool_pid" || tool_status=$?
tool_pid=""
echo "----------------------------------------------------------------------" >&2
if [[ $tool_status -eq 124 ]]; then
    say "zelkora-discount did not finish within 300 s"
else
    say "zelkora-discount exited with status $tool_status"
fi

# --- what changed ---------------------------------------------------------------------------------
# Prints each item's price in two states of the demo market (files of /api/state).
price_table() { # BEFORE.json AFTER.json
    python3 - "$1" "$2" <<'PY'
import json, sys, unicodedata

before = {i["id"]: i for i in json.load(open(sys.argv[1], encoding="utf-8"))["items"]}
after = json.load(open(sys.argv[2], encoding="utf-8"))["items"]

def width(s):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in s)

def pad(s, n):
    return s + " " * max(0, n - width(s))

def yen(v):
    return "¥{:,}".format(v) if isinstance(v, int) else "-"

rows = [(i["id"], i["name"], yen(before.get(i["id"], {}).get("price")), yen(i["price"]),
         before.get(i["id"], {}).get("price") != i["price"]) for i in after]
w_id = max([width("item")] + [width(r[0]) for r in rows])
w_name = max([width("name")] + [width(r[1]) for r in rows])
w_before = max([width("before")] + [width(r[2]) for r in rows])
print()
print(f"{pad('item', w_id)}  {pad('name', w_name)}  {pad('before', w_before)}    after")
for item_id, name, b, a, changed in rows:
    print(f"{pad(item_id, w_id)}  {pad(name, w_name)}  {b.rjust(w_before)}  → {a}"
          + ("" if changed else "  (unchanged)"))
print()
PY
}
if http_get "$origin/api/state" >"$work/state-after.json"; then
    price_table "$work/state-before.json" "$work/state-after.json"
else
    say "cannot read the demo market's state after the run"
fi

# --- the restore of the run's first price log (ZELKORA_DEMO_RESTORE=1) ----------------------------
if [[ "${ZELKORA_DEMO_RESTORE:-}" == 1 ]]; then
    first_log="$(find "$work/ZelkoraLog" -maxdepth 1 -type f -name '*.log' 2>/dev/null | sort | head -n 1)"
    if [[ -z "$first_log" ]]; then
        say "no price log to restore from"
    else
        first_log="ZelkoraLog/${first_log##*/}"
        say "running zelkora-discount --restore $first_log (at most 300 s)"
        echo "----------------------------------------------------------------------" >&2
        restore_status=0
        (
            cd "$work"
            ZELKORA_ORIGIN="$origin" ZELKORA_SIGNIN_HOST=localhost ZELKORA_DEBUG_PORT="$debug_port" \
                ZELKORA_CHROME=/nonexistent exec timeout --foreground 300 "$build/zelkora-discount" \
                --restore "$first_log"
        ) <&0 &
        tool_pid=$!
        wait "$tool_pid" || restore_status=$?
        tool_pid=""
        echo "----------------------------------------------------------------------" >&2
        say "zelkora-discount --restore exited with status $restore_status"
        [[ $tool_status -ne 0 ]] || tool_status=$restore_status
        if http_get "$origin/api/state" >"$work/state-restored.json"; then
            echo "The restore (before: after the run; after: restored from $first_log):"
            price_table "$work/state-after.json" "$work/state-restored.json"
        else
            say "cannot read the demo market's state after the restore"
        fi
    fi
fi

logs="$work/ZelkoraLog"
if [[ -d "$logs" ]] && [[ -n "$(find "$logs" -type f -print -quit)" ]]; then
    echo "Price log files under $logs:"
    while IFS= read -r file; do
        echo "== ${file#"$work"/}"
        cat "$file"
        echo
    done < <(find "$logs" -type f | sort)
else
    echo "No price log files under $logs."
fi

# --- the price history report of the run's price log files ---------------------------------------
if [[ -d "$logs" ]]; then
    echo
    if "$build/zelkora-price-report" "$logs"; then
        echo "Open the report in a browser: file://$logs/report.html"
    else
        say "zelkora-price-report failed"
    fi
fi

exit "$tool_status"
