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
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

address_after_listening() {  # file; waits for the line
  for _ in $(seq 200); do
    if grep -q listening "$1" 2>/dev/null; then
      awk '/listening/ {print $2; exit}' "$1"
      return 0
    fi
    sleep 0.05
  done
  echo "no 'listening' in $1: $(cat "$1" "${1%.out}.err" 2>/dev/null)" >&2
  return 1
}

"$CLIENT" gen-cert "$WORK/cert.pem" "$WORK/key.pem" >/dev/null
"$CLIENT" bench-server 127.0.0.1:0 >"$WORK/target.out" 2>"$WORK/target.err" &
PIDS+=($!)
"$REF" -listen 127.0.0.1:0 -cert "$WORK/cert.pem" -key "$WORK/key.pem" -password smoke \
  >"$WORK/ref.out" 2>"$WORK/ref.err" &
PIDS+=($!)
TARGET=$(address_after_listening "$WORK/target.out")
SERVER=$(address_after_listening "$WORK/ref.out")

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
