#!/usr/bin/env bash
# Delivered throughput of the server over a lossy, slow link: tools/hysrv-run
# behind bench/hy2's lossy_relay, the quic-go client downloading through it,
# once with a declared receive rate (the server then holds that rate) and
# once declaring none (the server's BBR decides). Not part of the test run:
# it takes minutes and the figures depend on the machine.
#
#   bench/hy2/lossy_link.sh BUILD_DIR [MB_PER_RUN] [DELAY_MS] [RATE_BYTES_PER_S]
#
# Defaults: 30 MB per run, 25 ms each way, a declared 10 MB/s; loss 0, 2, 5
# and 10 % in both directions. A last row declares 5 MB/s on a clean link:
# the server must not send faster than it is told.
set -euo pipefail

BUILD=${1:?usage: lossy_link.sh BUILD_DIR [MB_PER_RUN] [DELAY_MS] [RATE_BYTES_PER_S]}
MB=${2:-30}
DELAY=${3:-25}
RATE=${4:-10000000}
RUNNER="$BUILD/tools/hysrv-run/hysrv-run"
CLIENT="$BUILD/tests/interop/bin/hy2client"
RELAY="$BUILD/bench/hy2/lossy_relay"
for f in "$RUNNER" "$CLIENT" "$RELAY"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }; done

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for_line() {  # file, pattern
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}

"$CLIENT" gen-cert "$WORK/cert.pem" "$WORK/key.pem" >/dev/null
"$CLIENT" bench-server 127.0.0.1:0 >"$WORK/target.out" &
PIDS+=($!)
wait_for_line "$WORK/target.out" listening
TARGET=$(awk '/listening/ {print $2}' "$WORK/target.out")

PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data"
"$RUNNER" --listen "127.0.0.1:$PORT" --password bench --cert "$WORK/cert.pem" \
  --key "$WORK/key.pem" --data "$WORK/data" >"$WORK/runner.out" 2>"$WORK/runner.err" &
PIDS+=($!)
sleep 0.5

BYTES=$((MB * 1000 * 1000))

# Prints MB/s of one download through a fresh relay; loss as a fraction.
download() {  # loss, declared rate
  local loss=$1 rx=$2 relay_pid out
  "$RELAY" --to "127.0.0.1:$PORT" --loss "$loss" --delay-ms "$DELAY" >"$WORK/relay.out" \
    2>"$WORK/relay.err" &
  relay_pid=$!
  wait_for_line "$WORK/relay.out" listening
  local addr
  addr=$(awk '/listening/ {print $2}' "$WORK/relay.out")
  if out=$("$CLIENT" -server "$addr" -ca "$WORK/cert.pem" -password bench -timeout 600s \
      -rx "$rx" tcp-download "$TARGET" "$BYTES" 2>&1); then
    echo "$out" | python3 -c 'import json, sys
print("%.2f" % (json.loads(sys.stdin.readlines()[-1])["mbit_per_second"] / 8))' 
  else
    echo "failed"
  fi
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}

echo "hysrv-run behind lossy_relay: $DELAY ms each way, $MB MB per download; MB/s delivered"
printf '%-8s %22s %14s\n' "loss" "declared $((RATE / 1000000)) MB/s" "BBR"
for loss in 0 2 5 10; do
  fraction=$(python3 -c "print($loss / 100)")
  declared=$(download "$fraction" "$RATE")
  bbr=$(download "$fraction" 0)
  printf '%-8s %22s %14s\n' "$loss %" "$declared" "$bbr"
done
printf '%-8s %22s\n' "0 %" "declared 5 MB/s: $(download 0 5000000)"
echo "connect lines of the runner (the rate it sends at):"
grep -o 'connect: .* tx=[0-9]*' "$WORK/runner.err" "$WORK/runner.out" 2>/dev/null | sed 's/.*tx=/  tx=/' | sort | uniq -c
