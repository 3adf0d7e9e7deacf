# shellcheck shell=bash
# Shared by the load scripts in bench/: a scratch folder whose processes end
# with the script, the quic-go client's target, and the servers under test.
# Source it after setting BUILD (or CLIENT); it sets CLIENT, WORK and PIDS.

CLIENT="${CLIENT:-$BUILD/tests/interop/bin/hy2client}"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

require_executables() {  # path...
  for f in "$@"; do [[ -x $f ]] || { echo "missing $f" >&2; exit 1; }; done
}

wait_for_line() {  # file, pattern
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "no '$2' in $1" >&2
  return 1
}

# The address a process printed after "listening" (and an optional "on").
listening_address() {  # file
  sed -n 's/.*listening \(on \)\{0,1\}\([^ ]*\).*/\2/p' "$1" | head -1
}

# A self-signed pair for localhost and the client's TCP source/sink and
# TCP+UDP echo on loopback; sets TARGET and TARGET_PID.
start_target() {
  "$CLIENT" gen-cert "$WORK/cert.pem" "$WORK/key.pem" >/dev/null
  "$CLIENT" bench-server 127.0.0.1:0 >"$WORK/target.out" &
  TARGET_PID=$!
  PIDS+=("$TARGET_PID")
  wait_for_line "$WORK/target.out" listening
  TARGET=$(listening_address "$WORK/target.out")
}

# tools/hysrv-run on a free loopback port with password "bench", relaying
# to the benchmark's peers on loopback; sets HYSRV_PID and HYSRV_ADDR.
start_hysrv() {
  mkdir -p "$WORK/data"
  "$BUILD/tools/hysrv-run/hysrv-run" --listen 127.0.0.1:0 --password bench --allow-private-targets \
    --cert "$WORK/cert.pem" --key "$WORK/key.pem" --data "$WORK/data" \
    >"$WORK/runner.out" 2>"$WORK/runner.err" &
  HYSRV_PID=$!
  PIDS+=("$HYSRV_PID")
  wait_for_line "$WORK/runner.err" listening
  HYSRV_ADDR=$(listening_address "$WORK/runner.err")
}

# The quic-go reference server (bench/quicgo-ref, REF is its path) on a free
# loopback port with password "bench"; sets REF_PID and REF_ADDR.
start_reference() {
  "$REF" -listen 127.0.0.1:0 -cert "$WORK/cert.pem" -key "$WORK/key.pem" -password bench \
    >"$WORK/ref.out" 2>"$WORK/ref.err" &
  REF_PID=$!
  PIDS+=("$REF_PID")
  wait_for_line "$WORK/ref.out" listening || { cat "$WORK/ref.err" >&2; return 1; }
  REF_ADDR=$(listening_address "$WORK/ref.out")
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # pid
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }  # pid

# One field of the JSON object the client printed last.
json_field() {  # name; the client's output on stdin
  python3 -c "import json,sys; print(json.loads(sys.stdin.readlines()[-1])['$1'])"
}

# MB/s of one download of BYTES through a fresh lossy_relay in front of
# SERVER_ADDR ("failed" when the client gave up).
lossy_download() {  # server address, loss fraction, one-way delay ms, declared rate, bytes
  local server=$1 loss=$2 delay=$3 rx=$4 bytes=$5 relay_pid out
  "$BUILD/bench/hy2/lossy_relay" --to "$server" --loss "$loss" --delay-ms "$delay" \
    >"$WORK/relay.out" 2>"$WORK/relay.err" &
  relay_pid=$!
  wait_for_line "$WORK/relay.out" listening
  if out=$("$CLIENT" -server "$(listening_address "$WORK/relay.out")" -ca "$WORK/cert.pem" \
      -password bench -timeout 600s -rx "$rx" tcp-download "$TARGET" "$bytes" 2>&1); then
    echo "$out" | python3 -c 'import json, sys
print("%.2f" % (json.loads(sys.stdin.readlines()[-1])["mbit_per_second"] / 8))'
  else
    echo "failed"
  fi
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
}
