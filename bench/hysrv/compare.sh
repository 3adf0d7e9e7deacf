#!/usr/bin/env bash
# Our server (tools/hysrv-run) side by side with the quic-go reference server
# (bench/quicgo-ref, quic-go's defaults): the same quic-go client, machine and
# run, each figure taken from one server and then the other, so that a change
# in the machine's load between figures touches both columns alike.
# Not part of the test run: it takes minutes and the figures depend on the
# machine; say the load average with them. Usage:
#
#   bench/hysrv/compare.sh BUILD_DIR [DOWNLOAD_MB] [IDLE] [SILENT] [LOSSY_MB]
#
# DOWNLOAD_MB: the TCP download that CPU per GB is measured on (default 1000).
# IDLE: authenticated connections held idle (default 500).
# SILENT: connections that never authenticate, 50 per client address
# (default 1000).
# LOSSY_MB: the download through lossy_relay at 5 and 10 % loss, 25 ms each
# way, the client declaring 10 MB/s (default 20).
set -euo pipefail

BUILD=${1:?usage: compare.sh BUILD_DIR [DOWNLOAD_MB] [IDLE] [SILENT] [LOSSY_MB]}
DOWNLOAD_MB=${2:-1000}
IDLE=${3:-500}
SILENT=${4:-1000}
LOSSY_MB=${5:-20}
# shellcheck source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"
REF="$BUILD/bench/quicgo-ref/bin/quicgo-ref"
require_executables "$BUILD/tools/hysrv-run/hysrv-run" "$CLIENT" "$REF" "$BUILD/bench/hy2/lossy_relay"

start_target
start_hysrv
start_reference

declare -A PID=([ours]=$HYSRV_PID [ref]=$REF_PID)
declare -A ADDR=([ours]=$HYSRV_ADDR [ref]=$REF_ADDR)
SERVERS=(ours ref)
TICKS=$(getconf CLK_TCK)
declare -A FIG SEEN  # "<row>|<server>" -> figure; rows in the order taken
ROWS=()
NOTES=()  # printed below the table

client() {  # server, client arguments...
  local server=$1
  shift
  "$CLIENT" -server "${ADDR[$server]}" -ca "$WORK/cert.pem" -password bench -timeout 600s "$@"
}

record() {  # row, server, figure
  [[ -n ${SEEN[$1]:-} ]] || { ROWS+=("$1"); SEEN[$1]=1; }
  FIG["$1|$2"]=$3
  echo "  $2: $1: $3" >&2
}

# Python arithmetic on already-checked numbers, printed with a format.
calc() { python3 -c "print(format($1, '$2'))"; }

measure_download() {  # server
  local before after out secs
  before=$(cpu_ticks "${PID[$1]}")
  out=$(client "$1" tcp-download "$TARGET" $((DOWNLOAD_MB * 1000 * 1000)))
  after=$(cpu_ticks "${PID[$1]}")
  secs=$(echo "$out" | json_field seconds)
  record "TCP download $DOWNLOAD_MB MB: server CPU s/GB" "$1" \
    "$(calc "($after - $before) / $TICKS / ($DOWNLOAD_MB / 1000)" .2f)"
  record "TCP download $DOWNLOAD_MB MB: MB/s" "$1" "$(calc "$DOWNLOAD_MB / $secs" .1f)"
}

measure_idle() {  # server
  local rss0 rss1 line row="Idle authenticated ($IDLE): KiB each"
  rss0=$(rss_kib "${PID[$1]}")
  coproc IDLER { client "$1" -parallel 8 idle "$IDLE"; }
  if read -r line <&"${IDLER[0]}" && [[ $line == ready* ]]; then
    sleep 1 # let the last connections' first packets settle
    rss1=$(rss_kib "${PID[$1]}")
    record "$row" "$1" "$(calc "($rss1 - $rss0) / $IDLE" .1f)"
  else
    record "$row" "$1" "failed: $line"
  fi
  local idle_in=${IDLER[1]}
  eval "exec ${idle_in}>&-"
  wait "$IDLER_PID" >/dev/null || true
}

measure_handshakes() {  # server
  local before after out
  before=$(cpu_ticks "${PID[$1]}")
  out=$(client "$1" -parallel 4 handshakes 1000)
  after=$(cpu_ticks "${PID[$1]}")
  record "Handshakes (1000, 4 workers): per second" "$1" "$(calc "$(echo "$out" | json_field per_second)" .0f)"
  record "Handshakes: server CPU ms each" "$1" "$(calc "($after - $before) * 1000 / $TICKS / 1000" .2f)"
}

# Our server admits at most 64 unauthenticated connections per client
# address, so the silent connections come from groups of 50 on addresses of
# their own (all of 127.0.0.0/8 is loopback).
SILENT_PER_ADDRESS=50

measure_silent() {  # server
  local rss0 rss1 row="Silent connections ($SILENT) open: server RSS KiB"
  local groups=$(((SILENT + SILENT_PER_ADDRESS - 1) / SILENT_PER_ADDRESS)) i n
  local -a clients=()
  rm -f "$WORK"/silent.*
  rss0=$(rss_kib "${PID[$1]}")
  for ((i = 0; i < groups; i++)); do
    n=$((i == groups - 1 ? SILENT - i * SILENT_PER_ADDRESS : SILENT_PER_ADDRESS))
    # Each waits up to 600 s for the server to close its connections; ended
    # by us once measured.
    # One handshake at a time per group: quic-go refuses connections while
    # 32 wait in its accept queue, and the default 20 groups stay below that.
    client "$1" -bind "127.0.0.$((i + 2))" silent "$n" 600 >"$WORK/silent.$i" 2>&1 &
    clients+=("$!")
  done
  local ready=0 failed=0
  for _ in $(seq 1200); do
    ready=$(cat "$WORK"/silent.* | grep -c '^ready' || true)
    failed=$(cat "$WORK"/silent.* | grep -c '"ok":false' || true)
    ((ready + failed < groups)) || break
    sleep 0.1
  done
  if ((ready == groups)); then
    rss1=$(rss_kib "${PID[$1]}")
    record "$row" "$1" "$rss1 (+$((rss1 - rss0)))"
  else
    record "$row" "$1" "failed ($ready of $groups groups ready): $(grep -h '"ok":false' "$WORK"/silent.* | head -1)"
  fi
  kill "${clients[@]}" 2>/dev/null || true
  wait "${clients[@]}" >/dev/null 2>&1 || true
}

# Drops of each UDP socket a process holds now (receive buffer full), as
# "inode drops" lines.
socket_drops() {  # pid
  awk 'NR == FNR {held[$1]; next} FNR > 1 && ($10 in held) {print $10, $NF}' \
    <(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n') \
    /proc/net/udp /proc/net/udp6
}

# Our server's datagram counters as "name=N ..." (hysrv-run prints them on
# SIGUSR1).
datagram_counters() {
  local seen
  seen=$(grep -c 'datagrams:' "$WORK/runner.err" || true)
  kill -USR1 "$HYSRV_PID"
  for _ in $(seq 250); do
    (($(grep -c 'datagrams:' "$WORK/runner.err" || true) > seen)) && break
    sleep 0.02
  done
  grep 'datagrams:' "$WORK/runner.err" | tail -1 | sed 's/.*datagrams: //'
}

# Where datagrams were lost, from the counters before and after a flood.
counter_deltas() {  # before, after
  python3 -c '
import sys
a, b = (dict(kv.split("=") for kv in s.split()) for s in sys.argv[1:3])
d = {k: int(b[k]) - int(a.get(k, 0)) for k in b}
print("from client %(fromClient)d, busy-dropped %(targetBusy)d, sent to target %(sends)d "
      "(errors %(sendErrors)d), replies %(replies)d, queue full %(queueFull)d, queued %(queued)d, "
      "too large %(tooLarge)d, crowded out %(crowdedOut)d, written %(written)d" % d)' "$1" "$2"
}

measure_udp() {  # server, payload size
  local out client before="" who pid inode drops
  declare -A first=() last=()
  for who in server target; do
    pid=${PID[$1]}
    [[ $who == target ]] && pid=$TARGET_PID
    while read -r inode drops; do first[$who:$inode]=$drops; done < <(socket_drops "$pid")
  done
  [[ $1 == ours ]] && before=$(datagram_counters)
  client "$1" udp-flood "$TARGET" "$2" 5 >"$WORK/flood.out" &
  client=$!
  # Sockets come and go with the session (the relay's, the client's), so
  # their counts are read while the flood runs; the last 50 ms may be missed.
  while kill -0 "$client" 2>/dev/null; do
    for who in server target client; do
      pid=${PID[$1]}
      [[ $who == target ]] && pid=$TARGET_PID
      [[ $who == client ]] && pid=$client
      while read -r inode drops; do last[$who:$inode]=$drops; done < <(socket_drops "$pid")
    done
    sleep 0.05
  done
  wait "$client" || true
  out=$(cat "$WORK/flood.out")
  declare -A sum=([server]=0 [target]=0 [client]=0)
  for key in "${!last[@]}"; do
    who=${key%%:*}
    sum[$who]=$((sum[$who] + last[$key] - ${first[$key]:-0}))
  done
  record "UDP echo $2 B: sent/s" "$1" "$(calc "$(echo "$out" | json_field sent_per_second)" .0f)"
  record "UDP echo $2 B: echoed/s" "$1" "$(calc "$(echo "$out" | json_field echoed_per_second)" .0f)"
  record "UDP echo $2 B: kernel drops at server's / target's / client's sockets" "$1" \
    "${sum[server]} / ${sum[target]} / ${sum[client]}"
  record "UDP echo $2 B: client: DATAGRAM frames received / dropped by its receive queue" "$1" \
    "$(echo "$out" | json_field datagram_frames_received) / $(echo "$out" | json_field datagrams_dropped_by_receive_queue)"
  if [[ $1 == ours ]]; then
    NOTES+=("UDP echo $2 B, our server's counters: $(counter_deltas "$before" "$(datagram_counters)")")
    echo "  ${NOTES[-1]}" >&2
  fi
}

measure_lossy() {  # server, loss %
  record "Lossy $2 %, 25 ms each way, declared 10 MB/s: MB/s" "$1" \
    "$(lossy_download "${ADDR[$1]}" "$(calc "$2 / 100" g)" 25 10000000 $((LOSSY_MB * 1000 * 1000)))"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Memory first, while neither heap has grown through bulk transfers: memory
# returned to the system mid-figure would hide the cost of the connections
# (measured after the transfers, our server's figure came out negative).
for s in "${SERVERS[@]}"; do measure_idle "$s"; done
for s in "${SERVERS[@]}"; do measure_silent "$s"; done
for s in "${SERVERS[@]}"; do measure_handshakes "$s"; done
for s in "${SERVERS[@]}"; do measure_download "$s"; done
for size in 1000 4000; do
  for s in "${SERVERS[@]}"; do measure_udp "$s" "$size"; done
done
for loss in 5 10; do
  for s in "${SERVERS[@]}"; do measure_lossy "$s" "$loss"; done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '\n| %s | %s | %s | %s |\n|---|---|---|---|\n' figure "ours (hysrv-run)" "quic-go reference" "ours ÷ reference"
for row in "${ROWS[@]}"; do
  ours=${FIG["$row|ours"]}
  ref=${FIG["$row|ref"]}
  ratio=$(python3 -c "
import sys
try: print(format(float(sys.argv[1].split()[0]) / float(sys.argv[2].split()[0]), '.2f'))
except (ValueError, ZeroDivisionError, IndexError): print('-')" "$ours" "$ref")
  printf '| %s | %s | %s | %s |\n' "$row" "$ours" "$ref" "$ratio"
done
printf '\n%s\n' "${NOTES[@]}"
