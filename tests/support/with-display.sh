#!/usr/bin/env bash
# with-display.sh COMMAND [ARGS...]: runs COMMAND with a virtual X display of
# its own in DISPLAY and ends the display after it. Xvfb picks a free display
# number itself; xvfb-run -a guesses one and loses when another test starts
# its display at the same moment.
set -uo pipefail
dir="$(mktemp -d)"
Xvfb -displayfd 3 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
until [[ -s "$dir/display" ]]; do
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with-display: Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
    exit 125
  fi
  sleep 0.05
done
DISPLAY=":$(head -1 "$dir/display")" "$@"
