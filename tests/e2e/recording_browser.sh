#!/usr/bin/env bash
# Stands in for the browser that the tool starts: headless Chromium with the flags a closed network
# needs and the tool's own arguments (its profile folder among them), run as this script's child so
# that the script sees what the tool does to "the browser". It records in $RECORD_DIR:
#   started  the SigIgn and SigBlk lines of its status, as the tool started it;
#   signals  "TERM" for each SIGTERM it gets (and "INT" for SIGINT), then "exit_ms N": how long
#            Chromium took to end after the SIGTERM was passed on to it;
#   pid      its own process ID, the one the tool started.
# With RECORD_HANG=1 it stands for a browser that hangs: a SIGTERM is recorded and not passed on,
# and only a SIGKILL ends it (Chromium, its child, is then left for the test to end).
# Read with builtins: a command started to read it would see the shell in the middle of a fork.
while read -r key value; do
  case $key in SigIgn: | SigBlk:) echo "$key $value" ;; esac
done <"/proc/$$/status" >"$RECORD_DIR/started"
/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic \
  --disable-background-networking --disable-component-update --disable-sync \
  "$@" about:blank >/dev/null 2>&1 &
browser=$!
echo $$ >"$RECORD_DIR/pid"
on_term() {
  if [ "${RECORD_HANG:-}" = 1 ]; then
    echo TERM >>"$RECORD_DIR/signals"
    return
  fi
  local start
  start=$(date +%s%N)
  echo TERM >>"$RECORD_DIR/signals"
  kill -TERM "$browser"
  wait "$browser"
  echo "exit_ms $((($(date +%s%N) - start) / 1000000))" >>"$RECORD_DIR/signals"
  exit 0
}
trap on_term TERM
trap 'echo INT >>"$RECORD_DIR/signals"' INT
while kill -0 "$browser" 2>/dev/null; do wait "$browser"; done
