#!/usr/bin/env bash
# Load figures for the proxy host: drives tools/hysrv-run with the quic-go
# client over loopback and prints throughput, UDP packet rates, handshake
# rate, memory per idle connection and the server's CPU time per GB relayed.
# Not part of the test run (it takes minutes and the numbers depend on the
# machine). Usage:
#
#   bench/hysrv/run_bench.sh BUILD_DIR [GB_PER_RUN] [IDLE_CONNECTIONS]
#
# BUILD_DIR must hold built hysrv-run and hy2client targets.
set -euo pipefail

BUILD=${1:?usage: run_bench.sh BUILD_DIR [GB_PER_RUN] [IDLE_CONNECTIONS]}
GB=${2:-1}
IDLE=${3:-500}
# shellcheck source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"
require_executables "$BUILD/tools/hysrv-run/hysrv-run" "$CLIENT"

start_target
start_hysrv
SERVER=$HYSRV_PID
PORT=${HYSRV_ADDR##*:}

C=("$CLIENT" -server "127.0.0.1:$PORT" -ca "$WORK/cert.pem" -password bench -timeout 600s)
BYTES=$((GB * 1000 * 1000 * 1000))
TICKS=$(getconf CLK_TCK)

report_tcp() {  # name, command...
  local name=$1
  shift
  local before after out
  before=$(cpu_ticks "$SERVER")
  out=$("${C[@]}" "$@")
  after=$(cpu_ticks "$SERVER")
  local mbit secs bytes
  mbit=$(echo "$out" | json_field mbit_per_second)
  bytes=$(echo "$out" | json_field bytes)
  secs=$(echo "$out" | json_field seconds)
  python3 - "$name" "$mbit" "$bytes" "$secs" "$before" "$after" "$TICKS" <<'PY'
import sys
name, mbit, nbytes, secs, before, after, hz = sys.argv[1:]
cpu = (int(after) - int(before)) / int(hz)
gb = int(nbytes) / 1e9
print(f"{name:<28} {float(mbit):9.0f} Mbit/s  {float(secs):6.2f} s  server CPU {cpu:6.2f} s = {cpu / gb:5.2f} s/GB")
PY
}

echo "hysrv-run on 127.0.0.1:$PORT, target $TARGET, $GB GB per TCP run"
report_tcp "TCP download, 1 stream" tcp-download "$TARGET" "$BYTES"
report_tcp "TCP upload, 1 stream" tcp-upload "$TARGET" "$BYTES"
report_tcp "TCP download, 8 streams" -streams 8 tcp-download "$TARGET" "$BYTES"
report_tcp "TCP upload, 8 streams" -streams 8 tcp-upload "$TARGET" "$BYTES"

for size in 1000 4000; do
  out=$("${C[@]}" udp-flood "$TARGET" "$size" 5)
  python3 - "$size" "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[2].splitlines()[-1])
print(f"UDP echo {sys.argv[1]:>5} B payload    sent {r['sent_per_second']:8.0f}/s  echoed {r['echoed_per_second']:8.0f}/s  ({r['fragments_per_packet']:.1f} datagrams per packet)")
PY
done

out=$("${C[@]}" -parallel 4 handshakes 1000)
echo "Handshakes (connect+auth+close, 4 workers): $(echo "$out" | json_field per_second) per second"

rss0=$(rss_kib "$SERVER")
coproc IDLER { "${C[@]}" -parallel 8 idle "$IDLE"; }
read -r line <&"${IDLER[0]}"
sleep 1
rss1=$(rss_kib "$SERVER")
echo "Idle: $line connections, server RSS $rss0 KiB -> $rss1 KiB = $(( (rss1 - rss0) / IDLE )) KiB per connection"
idle_in=${IDLER[1]}
eval "exec ${idle_in}>&-"
wait "$IDLER_PID" || true

kill -TERM "$SERVER"
wait "$SERVER" || true
echo "stats.json after the run: $(cat "$WORK/data/stats.json" | tr -d '\n ')"
