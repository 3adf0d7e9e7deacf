#!/usr/bin/env bash
# Keeps the reference server honest as Debian's quic-go moves: the quic-go
# client relays through it once each way over TCP (the upload's
# acknowledgement only comes back if the client's FIN reached the target as a
# half-close), echoes a UDP packet that needs fragments in both directions,
# and is refused a proxy stream before authenticating.
#
#   smoke_test.sh QUICGO_REF HY2CLIENT
set -euo pipefail

REF=${1:?usage: smoke_test.sh QUICGO_REF HY2CLIENT}
CLIENT=${2:?usage: smoke_test.sh QUICGO_REF HY2CLIENT}
# shellcheck source=../hysrv/bench_common.sh
source "$(dirname "$0")/../hysrv/bench_common.sh"

start_target
"$REF" -listen 127.0.0.1:0 -cert "$WORK/cert.pem" -key "$WORK/key.pem" -password smoke \
  >"$WORK/ref.out" 2>"$WORK/ref.err" &
PIDS+=($!)
wait_for_line "$WORK/ref.out" listening || { cat "$WORK/ref.err" >&2; exit 1; }
SERVER=$(listening_address "$WORK/ref.out")

run() {  # client arguments...
  local out
  if ! out=$("$CLIENT" -server "$SERVER" -ca "$WORK/cert.pem" -password smoke -timeout 20s "$@"); then
    echo "FAILED: hy2client $*: $out" >&2
    exit 1
  fi
  echo "ok: $* -> $out"
}

run tcp-upload "$TARGET" 1000000
run udp-echo "$TARGET" 4000
run tcp-raw-before-auth "$TARGET"
