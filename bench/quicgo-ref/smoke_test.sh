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
start_reference

run() {  # client arguments...
  local out
  if ! out=$("$CLIENT" -server "$REF_ADDR" -ca "$WORK/cert.pem" -password bench -timeout 20s "$@"); then
    echo "FAILED: hy2client $*: $out" >&2
    exit 1
  fi
  echo "ok: $* -> $out"
}

run tcp-upload "$TARGET" 1000000
run udp-echo "$TARGET" 4000
run tcp-raw-before-auth "$TARGET"
