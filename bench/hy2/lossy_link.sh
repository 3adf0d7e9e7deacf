#!/usr/bin/env bash
# Delivered throughput of the server over a lossy, slow link: tools/hysrv-run
# behind bench/hy2's lossy_relay, the quic-go client downloading through it,
# once with a declared receive rate (the server then holds that rate), once
# declaring none (the server's BBR decides), and once through the quic-go
# reference server (bench/quicgo-ref, quic-go's default congestion control),
# which ignores the declared rate. Not part of the test run:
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
# shellcheck source=../hysrv/bench_common.sh
source "$(dirname "$0")/../hysrv/bench_common.sh"
REF="$BUILD/bench/quicgo-ref/bin/quicgo-ref"
require_executables "$BUILD/tools/hysrv-run/hysrv-run" "$CLIENT" "$REF" \
  "$BUILD/bench/hy2/lossy_relay"

start_target
start_hysrv
start_reference
BYTES=$((MB * 1000 * 1000))

download() {  # loss %, declared rate[, server address]
  lossy_download "${3:-$HYSRV_ADDR}" "$(python3 -c "print($1 / 100)")" "$DELAY" "$2" "$BYTES"
}

echo "hysrv-run behind lossy_relay: $DELAY ms each way, $MB MB per download; MB/s delivered"
printf '%-8s %22s %14s %14s\n' "loss" "declared $((RATE / 1000000)) MB/s" "BBR" "quic-go ref"
for loss in 0 2 5 10; do
  declared=$(download "$loss" "$RATE")
  bbr=$(download "$loss" 0)
  ref=$(download "$loss" "$RATE" "$REF_ADDR")
  printf '%-8s %22s %14s %14s\n' "$loss %" "$declared" "$bbr" "$ref"
done
printf '%-8s %22s\n' "0 %" "declared 5 MB/s: $(download 0 5000000)"
echo "connect lines of the runner (the rate it sends at):"
grep -o 'connect: .* tx=[0-9]*' "$WORK/runner.err" "$WORK/runner.out" 2>/dev/null | sed 's/.*tx=/  tx=/' | sort | uniq -c
