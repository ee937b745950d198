#!/usr/bin/env bash
# Stands in for the seller's Chrome when the tool starts the browser itself: Debian's Chromium,
# headless, with the flags a closed network needs. The tool's fixed profile folder is swapped for
# $WRAP_PROFILE so tests never share one.
args=()
for a in "$@"; do
  [[ $a == --user-data-dir=* ]] && a="--user-data-dir=$WRAP_PROFILE"
  args+=("$a")
done
exec /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic \
  --disable-background-networking --disable-component-update --disable-sync \
  "${args[@]}" about:blank >/dev/null 2>&1
