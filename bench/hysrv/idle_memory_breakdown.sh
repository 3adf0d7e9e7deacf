#!/usr/bin/env bash
# Where an idle authenticated connection's memory goes: tools/hysrv-run runs
# under heaptrack (Debian package heaptrack; only this script needs it) while
# the quic-go client holds IDLE connections, and the heap live at the peak is
# split by the library that asked for it. A second run without connections
# is subtracted, so start-up allocations cancel out. The resident growth per
# connection is printed too: pages of a block that nobody touched are not
# resident, so it can be lower than the live heap. Usage:
#
#   bench/hysrv/idle_memory_breakdown.sh BUILD_DIR [IDLE]
set -euo pipefail

BUILD=${1:?usage: idle_memory_breakdown.sh BUILD_DIR [IDLE]}
IDLE=${2:-500}
# shellcheck source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"
require_executables "$BUILD/tools/hysrv-run/hysrv-run" "$CLIENT"
command -v heaptrack >/dev/null || { echo "needs heaptrack (apt-get install heaptrack)" >&2; exit 1; }
"$CLIENT" gen-cert "$WORK/cert.pem" "$WORK/key.pem" >/dev/null

# One server run under heaptrack; with connections > 0 the client holds
# that many idle until the server's resident size has been read.
profile() {  # name, connections
  local name=$1 n=$2 pid rss0 rss1 line
  mkdir -p "$WORK/$name"
  heaptrack -o "$WORK/$name/heap" "$BUILD/tools/hysrv-run/hysrv-run" --listen 127.0.0.1:0 \
    --password bench --allow-private-targets --cert "$WORK/cert.pem" --key "$WORK/key.pem" --data "$WORK/$name" \
    >"$WORK/$name/out" 2>"$WORK/$name/err" &
  local wrapper=$!
  PIDS+=("$wrapper")
  # Start-up under heaptrack takes seconds.
  for _ in $(seq 600); do grep -q "listening on" "$WORK/$name/err" && break; sleep 0.1; done
  # heaptrack's script starts the server as its child.
  pid=$(pgrep -P "$wrapper" -f tools/hysrv-run/hysrv-run)
  if ((n > 0)); then
    rss0=$(rss_kib "$pid")
    coproc IDLER { "$CLIENT" -server "$(listening_address "$WORK/$name/err")" -ca "$WORK/cert.pem" \
      -password bench -timeout 600s -parallel 8 idle "$n"; }
    read -r line <&"${IDLER[0]}"
    [[ $line == ready* ]] || { echo "client: $line" >&2; exit 1; }
    sleep 1 # let the last connections' first packets settle
    rss1=$(rss_kib "$pid")
    echo "resident growth under heaptrack: $(((rss1 - rss0) / n)) KiB per connection ($n held)"
    local idle_in=${IDLER[1]}
    eval "exec ${idle_in}>&-"
    wait "$IDLER_PID" >/dev/null || true
  fi
  kill -TERM "$pid"
  wait "$wrapper" # the profile is complete once heaptrack's script ends
  heaptrack_print -f "$WORK/$name/heap.zst" -p 0 -a 0 -T 0 --flamegraph-cost-type peak \
    -F "$WORK/$name/stacks" >/dev/null
}

profile base 0
profile held "$IDLE"

python3 - "$WORK/base/stacks" "$WORK/held/stacks" "$IDLE" <<'PY'
import collections, re, sys

# The first frame from the allocation upwards that names a library's own
# entry point decides the component; allocator wrappers are skipped.
RULES = [
    (re.compile(r"^(ngtcp2_crypto_|gnutls_|_gnutls)"), "GnuTLS (keys, ciphers)"),
    (re.compile(r"^nghttp3_"), "nghttp3"),
    (re.compile(r"^(ngtcp2_|conn_)"), "ngtcp2"),
    (re.compile(r"^hy2::"), "hy2 (our connection objects)"),
    (re.compile(r"^(hysrv|clientstats)::"), "host (client records)"),
]
SKIP = re.compile(r"^(0x|Malloc$|Calloc$|Free$|Quic(Malloc|Calloc|Realloc)$|std::|operator new|"
                  r"__gnu_cxx|allocate|_M_|__|asio::)")

def components(path):
    sums = collections.Counter()
    for line in open(path):
        stack, _, cost = line.rstrip("\n").rpartition(" ")
        frames = [f.split(" (")[0] for f in stack.split(";") if f]
        kind = "other"
        for frame in reversed(frames):
            if SKIP.match(frame):
                continue
            kind = next((k for rx, k in RULES if rx.match(frame)), None)
            if kind:
                break
        sums[kind or "other"] += int(cost)
    return sums

base, held, n = components(sys.argv[1]), components(sys.argv[2]), int(sys.argv[3])
rows = sorted(((held[k] - base[k]) / 1024 / n, k) for k in set(base) | set(held))
print(f"\nlive heap per connection at the peak ({n} held), KiB:")
for kib, kind in reversed(rows):
    print(f"  {kib:7.1f}  {kind}")
print(f"  {sum(k for k, _ in rows):7.1f}  total")
PY
