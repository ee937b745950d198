#!/usr/bin/env bash
# shellcheck disable=SC2317  # the stopping functions run from the EXIT trap
# The Windows programs, tested here under Wine (no display, no standard input needed):
#   - the unit tests (build-windows/unit_tests.exe), and the task file taken by Wine's schtasks;
#   - end to end, zelkora-discount.exe against the demo marketplace (this machine's build) and a
#     headless Chromium of this machine already running on a debugging port (the attach path):
#     a preview, a whole run with a rules file whose saved prices and both price log files must be
#     exactly those of the Linux build's run (line feeds only), a Japanese ZELKORA_CHROME_PROFILE
#     made under its own name, a second run refused with exit 75, a Ctrl-C (SIGINT to the Wine
#     process, which Wine turns into the console's Ctrl-C event), and a whole run where "localhost"
#     is ::1 first and a connect to ::1 gets no answer (as root, in a mount namespace; skipped
#     without one).
# Builds first (scripts/build-windows.sh; the Linux build's demo market through scripts/setup.sh).
# Everything it starts is stopped on every way out; every wait is bounded. KEEP_WORK=1 keeps the
# work folder (the runs' outputs and price log files) after a pass too.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
began=$(date +%s)
win="$repo/${WINDOWS_BUILD_DIR:-build-windows}"
build="$repo/${BUILD_DIR:-build}"

say() { printf '%s\n' "test-windows: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }

scripts/build-windows.sh zelkora-discount zelkora-price-report unit_tests zelkora-task-file
if [[ ! -x "$build/zelkora-demo-market" || ! -x "$build/zelkora-discount" ]]; then
    scripts/setup.sh zelkora-demo-market zelkora-discount
fi

# --- Wine: one prefix per build folder, made once (about 13 s) ---------------------------------
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEDEBUG=-all WINEPREFIX="$win/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    say "making the Wine prefix $WINEPREFIX"
    timeout 300 "$wine" wineboot -i >/dev/null 2>&1 </dev/null || fail "wineboot"
    timeout 60 "$wineserver" -w || true
fi
# Wine's null display driver: without a display the programs can still make windows (the tool's
# hidden window that takes a sign-out or a shutdown, which the unit tests send it).
if ! grep -q '^"Graphics"="null"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null \
        2>&1 </dev/null || fail "Wine's null display driver"
    timeout 60 "$wineserver" -w || true
fi

# --- what this script starts, stopped on every exit path ---------------------------------------
pids=()
work="$(mktemp -d /tmp/zelkora-windows.XXXXXX)"
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    "$wineserver" -k 2>/dev/null || true
    if [[ $status -eq 0 && -z "${KEEP_WORK:-}" ]]; then rm -rf "$work"; else say "work folder kept: $work"; fi
    say "took $(($(date +%s) - began)) s"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

http_get() { curl -sf --max-time 5 "$1"; }

# --- the unit tests ------------------------------------------------------------------------------
say "unit tests under Wine"
(cd "$work" && timeout 300 "$wine" "$win/unit_tests.exe" --gtest_brief=1 </dev/null) ||
    fail "the Windows unit tests"
# Again where Wine's ANSI code page is 932 and the system's texts are Japanese: arguments and
# error texts must arrive in UTF-8 all the same.
say "the arguments and the system's error texts under a Japanese Windows (LANG=ja_JP.UTF-8)"
(cd "$work" && LANG=ja_JP.UTF-8 timeout 120 "$wine" "$win/unit_tests.exe" --gtest_brief=1 \
    --gtest_filter='WindowsText.*:WindowsArguments.*' </dev/null) ||
    fail "the arguments and error texts under LANG=ja_JP.UTF-8"
# Wine gives a program a console only in a terminal: the console's code page is tested in one.
say "the console's code page put back, in a terminal"
(cd "$work" && WINE_TEST_NEEDS_CONSOLE=1 timeout 120 script -qec "'$wine' '$win/unit_tests.exe' \
    --gtest_brief=1 --gtest_filter='WindowsConsole.*'" /dev/null </dev/null >"$work/console.out" 2>&1) ||
    fail "the console's code page (the terminal's output in $work/console.out)"

# Wine's Task Scheduler takes the daily run's task file (it checks the XML, not a run of it).
say "the task file registered with schtasks under Wine"
(cd "$win/packaging" && timeout 60 "$wine" schtasks /Create /XML zelkora-discount-task.xml \
    /TN zelkora-discount </dev/null && timeout 60 "$wine" schtasks /Delete /TN zelkora-discount \
    /F </dev/null) || fail "schtasks /Create /XML zelkora-discount-task.xml"

# --- a fresh demo market (its state as items.json has it): sets $origin ------------------------
start_market() { # NAME
    setsid "$build/zelkora-demo-market" --port 0 --bind 127.0.0.1 --signin-host localhost \
        --data "$repo/demo/items.json" >"$work/$1.out" 2>"$work/$1.err" </dev/null &
    pids+=($!)
    origin=""
    for _ in $(seq 100); do
        if read -r first 2>/dev/null <"$work/$1.out" && [[ "$first" =~ ^listening\ on\ ([0-9]+)$ ]]; then
            origin="http://127.0.0.1:${BASH_REMATCH[1]}"
            return 0
        fi
        sleep 0.1
    done
    fail "the demo market did not start within 10 s: $(cat "$work/$1.err")"
}

# --- headless Chromium, already running when the tool starts ------------------------------------
debug_port="$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
setsid /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --remote-debugging-port="$debug_port" --user-data-dir="$work/chromium-profile" about:blank \
    >"$work/chromium.log" 2>&1 </dev/null &
pids+=($!)
for i in $(seq 200); do
    http_get "http://127.0.0.1:$debug_port/json/version" >/dev/null 2>&1 && break
    [[ $i -lt 200 ]] || fail "Chromium's debugging port did not answer within 20 s"
    sleep 0.1
done

# Runs a tool in folder $work/NAME with the settings given as VAR=value words; the exit status
# goes to $work/NAME.status. TOOL: windows or linux.
run_tool() { # NAME TOOL [VAR=value...]
    local name=$1 tool=$2
    shift 2
    mkdir -p "$work/$name"
    local program=("$wine" "$win/zelkora-discount.exe")
    [[ $tool == linux ]] && program=("$build/zelkora-discount")
    local status=0
    (cd "$work/$name" && env ZELKORA_ORIGIN="$origin" ZELKORA_SIGNIN_HOST=localhost \
        ZELKORA_DEBUG_PORT="$debug_port" ZELKORA_CHROME='Z:\nonexistent\chrome.exe' "$@" \
        timeout 300 "${program[@]}" >"$work/$name.out" 2>"$work/$name.err" </dev/null) || status=$?
    echo "$status" >"$work/$name.status"
}

cat >"$work/rules.csv" <<'CSV'
item_id,floor,step
m5000,,5%
m3101,,skip
m3100,3050,
CSV

# --- a preview: nothing changes, one price log file that says so --------------------------------
say "a preview"
start_market preview
http_get "$origin/api/state" >"$work/preview-before.json"
run_tool preview windows ZELKORA_DRY_RUN=1
http_get "$origin/api/state" >"$work/preview-after.json"

# --- a whole run with a rules file, by the Windows tool and by the Linux one ---------------------
say "a whole run with a rules file (Windows, then Linux on a fresh market)"
mkdir -p "$work/whole-windows" "$work/whole-linux"
cp "$work/rules.csv" "$work/whole-windows/rules.csv"
cp "$work/rules.csv" "$work/whole-linux/rules.csv"
start_market whole-windows-market
windows_origin=$origin
run_tool whole-windows windows ZELKORA_RULES=rules.csv
http_get "$origin/api/state" >"$work/whole-windows.json"
start_market whole-linux-market
run_tool whole-linux linux ZELKORA_RULES=rules.csv
http_get "$origin/api/state" >"$work/whole-linux.json"

# --- "localhost" as ::1 first, where a connect gets no answer, and 127.0.0.1 second (Windows's
# order; Wine's resolver reads this machine's hosts file): the Windows tool in a mount namespace
# whose hosts file lists ::1 first, beside a listener on [::1] of the browser's port whose queue is
# full; it must find the running browser (ZELKORA_CHROME names no program) and do the whole run --
say "localhost as ::1 first, where nothing answers"
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null 2>&1 &&
    unshare -m sh -c 'mount --bind /etc/hosts /etc/hosts' 2>/dev/null; then
    printf '::1 localhost\n127.0.0.1 localhost\n' >"$work/hosts-ipv6-first"
    python3 -c 'import socket, sys, time
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET6); s.bind(("::1", port)); s.listen(0)
held = []
for _ in range(64):
    c = socket.socket(socket.AF_INET6); c.settimeout(0.2)
    try:
        c.connect(("::1", port)); held.append(c)
    except OSError:
        break
print("full", flush=True)
time.sleep(900)' "$debug_port" >"$work/ipv6-listener.out" 2>&1 </dev/null &
    pids+=($!)
    for i in $(seq 50); do
        grep -q full "$work/ipv6-listener.out" 2>/dev/null && break
        [[ $i -lt 50 ]] || fail "the listener on [::1]:$debug_port: $(cat "$work/ipv6-listener.out")"
        sleep 0.1
    done
    start_market ipv6-first-market
    mkdir -p "$work/ipv6-first"
    status=0
    (cd "$work/ipv6-first" && env ZELKORA_ORIGIN="$origin" ZELKORA_SIGNIN_HOST=localhost \
        ZELKORA_DEBUG_PORT="$debug_port" ZELKORA_CHROME='Z:\nonexistent\chrome.exe' \
        timeout 300 unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' \
        "$work/hosts-ipv6-first" "$wine" "$win/zelkora-discount.exe" >"$work/ipv6-first.out" \
        2>"$work/ipv6-first.err" </dev/null) || status=$?
    echo "$status" >"$work/ipv6-first.status"
    http_get "$origin/api/state" >"$work/ipv6-first.json"
else
    say "skipped: needs root and unshare -m (a mount namespace with its own hosts file)"
fi

# --- the price history report of the Windows run's price logs, by both builds' report programs ---
say "the price history report"
for tool in windows linux; do
    mkdir -p "$work/report-$tool"
    cp -r "$work/whole-windows/ZelkoraLog" "$work/report-$tool/"
    program=("$wine" "$win/zelkora-price-report.exe")
    [[ $tool == linux ]] && program=("$build/zelkora-price-report")
    status=0
    (cd "$work/report-$tool" && timeout 120 "${program[@]}" >"$work/report-$tool.out" \
        2>"$work/report-$tool.err" </dev/null) || status=$?
    echo "$status" >"$work/report-$tool.status"
done

# --- a Japanese profile folder, read from the environment as Unicode: the tool makes it before it
# starts the browser, which is missing here (nothing on its port), so the run ends there ---------
say "a Japanese profile folder"
rm -rf "$WINEPREFIX/drive_c/ゼルコラ"
free_port="$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
run_tool japanese-profile windows LC_ALL=C.UTF-8 ZELKORA_DEBUG_PORT="$free_port" \
    'ZELKORA_CHROME_PROFILE=C:\ゼルコラ\売り手のプロファイル'

# --- a --restore of a Japanese path, which the ANSI code page (1252 here) cannot hold: the path
# arrives whole (Wine takes the command line in UTF-8 only where the C library has the locale) ---
say "a --restore with a Japanese path"
status=0
(cd "$work" && LC_ALL=C.UTF-8 timeout 60 "$wine" "$win/zelkora-discount.exe" \
    --restore 'C:\ゼルコラ\無い価格ログ.log' >"$work/restore-japanese.out" \
    2>"$work/restore-japanese.err" </dev/null) || status=$?
echo "$status" >"$work/restore-japanese.status"

# --- a second run refused while one is at work, then that one stopped by Ctrl-C -----------------
say "a second run refused, then a Ctrl-C"
origin=$windows_origin
mkdir -p "$work/busy"
(cd "$work/busy" && exec env ZELKORA_ORIGIN="$origin" ZELKORA_SIGNIN_HOST=localhost \
    ZELKORA_DEBUG_PORT="$debug_port" ZELKORA_CHROME='Z:\nonexistent\chrome.exe' \
    "$wine" "$win/zelkora-discount.exe" >"$work/busy.out" 2>"$work/busy.err" </dev/null) &
busy=$!
pids+=("$busy")
for i in $(seq 600); do  # the discount pass under way
    grep -q "^Processing" "$work/busy.out" 2>/dev/null && break
    [[ $i -lt 600 ]] || fail "the first run did not reach its discount pass within 60 s"
    sleep 0.1
done
run_tool second windows
# Wine turns a SIGINT to the program's process into the console's Ctrl-C event.
kill -INT "$busy"
busy_status=""
for _ in $(seq 300); do
    if ! kill -0 "$busy" 2>/dev/null; then
        wait "$busy" && busy_status=0 || busy_status=$?
        break
    fi
    sleep 0.1
done
[[ -n "$busy_status" ]] || { kill -KILL "$busy"; busy_status=none; }
echo "$busy_status" >"$work/busy.status"

# --- the checks ------------------------------------------------------------------------------------
python3 - "$work" <<'PY'
import json, os, re, sys

work = sys.argv[1]
failures = []

def check(ok, what):
    if not ok:
        failures.append(what)

def text(name):
    with open(os.path.join(work, name), encoding="utf-8") as f:
        return f.read()

def status(name):
    return text(name + ".status").strip()

def prices(name):
    with open(os.path.join(work, name), encoding="utf-8") as f:
        return {i["id"]: i["price"] for i in json.load(f)["items"]}

def logs(name):
    folder = os.path.join(work, name, "ZelkoraLog")
    names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    out = []
    for n in names:
        with open(os.path.join(folder, n), "rb") as f:
            out.append((n, f.read()))
    return out

stamp = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)

def masked(data):
    return stamp.sub(b"<time> ", data)

# The preview.
check(status("preview") == "0", "preview: exit status " + status("preview") + "\n" + text("preview.err"))
check(prices("preview-before.json") == prices("preview-after.json"), "preview: a price changed")
files = logs("preview")
check(len(files) == 1, "preview: %d price log files, not 1" % len(files))
for n, data in files:
    check(re.fullmatch(r"\d{14}\.log", n) is not None, "preview: file name " + n)
    check("プレビュー（ZELKORA_DRY_RUN=1）: 価格は変更しません".encode() in data, "preview: no preview mark")
    check(b"\r" not in data, "preview: a carriage return in " + n)

# The whole run: the prices each rule gives, and everything as the Linux build's run.
for name in ("whole-windows", "whole-linux"):
    check(status(name) == "0", name + ": exit status " + status(name) + "\n" + text(name + ".err"))
after = prices("whole-windows.json")
want = {"m5000": 4750, "m3101": 3101, "m3100": 3050, "m3050": 3000, "m3000": 3000, "m2500": 2500}
for item, price in want.items():
    check(after.get(item) == price, "whole run: %s at %s, not %s" % (item, after.get(item), price))
check(after == prices("whole-linux.json"), "whole run: the saved prices differ from the Linux run's")
win, lin = logs("whole-windows"), logs("whole-linux")
check(len(win) == 2, "whole run: %d price log files, not 2" % len(win))
check(len(win) == len(lin), "whole run: the Linux run wrote %d price log files" % len(lin))
for (wn, wd), (ln, ld) in zip(win, lin):
    check(b"\r" not in wd, "whole run: a carriage return in " + wn)
    check(wd.endswith(b"\n") and len(wd) > 0, "whole run: %s does not end with a line feed" % wn)
    check(masked(wd) == masked(ld), "whole run: %s differs from the Linux run's %s:\n%s\n---\n%s"
          % (wn, ln, wd.decode(errors="replace"), ld.decode(errors="replace")))
check("ルール" in text("whole-windows.out") + text("whole-windows.err"), "whole run: no rule named")
check(text("whole-windows.out").replace("\r", "") == text("whole-windows.out"),
      "whole run: a carriage return on standard output")

# "localhost" as ::1 first: the running browser found on 127.0.0.1, none started, the run done.
if os.path.exists(os.path.join(work, "ipv6-first.status")):
    err = text("ipv6-first.err")
    check(status("ipv6-first") == "0", "::1 first: exit status %s\n%s" % (status("ipv6-first"), err))
    check("Chrome process started" not in err and "Failed to start Chrome" not in err,
          "::1 first: the running browser was not found\n" + err)
    check(prices("ipv6-first.json").get("m5000") == 4900,
          "::1 first: m5000 at %s, not 4900" % prices("ipv6-first.json").get("m5000"))

# The report: the same CSV from either program, and a page of line feeds alone.
for tool in ("windows", "linux"):
    check(status("report-" + tool) == "0", "report (%s): exit status %s\n%s"
          % (tool, status("report-" + tool), text("report-%s.err" % tool)))
def report(tool, name):
    path = os.path.join(work, "report-" + tool, "ZelkoraLog", name)
    return open(path, "rb").read() if os.path.exists(path) else None
check(report("windows", "report.csv") is not None, "report: no report.csv")
check(report("windows", "report.csv") == report("linux", "report.csv"),
      "report: report.csv differs from the Linux program's")
page = report("windows", "report.html") or b"\r"
check(b"\r" not in page and "ウールのロングコート".encode() in page,
      "report: report.html missing, without the items' names or with a carriage return")

# The Japanese profile folder, made under its own name; then the missing browser.
check(status("japanese-profile") == "1" and "Failed to start Chrome: " in text("japanese-profile.err"),
      "Japanese profile: exit status %s\n%s" % (status("japanese-profile"), text("japanese-profile.err")))
check(os.path.isdir(os.path.join(os.environ["WINEPREFIX"], "drive_c", "ゼルコラ", "売り手のプロファイル")),
      "Japanese profile: no folder C:\\ゼルコラ\\売り手のプロファイル; C:\\ holds %s"
      % sorted(os.listdir(os.path.join(os.environ["WINEPREFIX"], "drive_c"))))

# The --restore of a Japanese path: refused for the missing file, named whole, in UTF-8.
err = text("restore-japanese.err")
check(status("restore-japanese") == "2" and
      err.startswith("zelkora-discount: --restore: C:\\ゼルコラ\\無い価格ログ.log: "),
      "Japanese --restore: exit status %s\n%s" % (status("restore-japanese"), err))

# The second run, refused while the first is at work; the first stopped by Ctrl-C.
check(status("second") == "75", "second run: exit status " + status("second") + "\n" + text("second.err"))
check("別の実行が進行中です" in text("second.err"), "second run: no line naming the run at work")
busy = status("busy")
check(busy == "130", "Ctrl-C: exit status %s\n%s" % (busy, text("busy.err")))
check("SIGINT により中断しました" in text("busy.err"), "Ctrl-C: no line saying where the run stopped")

if failures:
    print("\n".join("test-windows: FAILED: " + f for f in failures), file=sys.stderr)
    sys.exit(1)
print("test-windows: the end-to-end checks passed", file=sys.stderr)
PY
