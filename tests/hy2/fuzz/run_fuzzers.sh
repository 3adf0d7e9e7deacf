#!/usr/bin/env bash
# Builds the wire-format fuzzers with clang's libFuzzer and runs each for a
# while. The test run uses a short budget; for a longer hunt run it by hand,
# for example an hour per target with the corpus kept between runs:
#
#   tests/hy2/fuzz/run_fuzzers.sh /work/main /tmp/hy2-fuzz 3600
#
# A crash leaves its input as OUT_DIR/<target>/crash-*; replay it with
#   OUT_DIR/<target>/<target> OUT_DIR/<target>/crash-...
#
# The optional fourth argument picks a phase: "build" only compiles, "run"
# only runs what an earlier build left, "all" (the default) does both. The
# build compiles the fuzzers ahead, so the test's time goes to fuzzing, not
# to a compiler competing with a loaded machine.
set -euo pipefail

usage="usage: run_fuzzers.sh SRC_DIR OUT_DIR SECONDS [build|run|all]"
SRC_DIR=${1:?$usage}
OUT_DIR=${2:?$usage}
SECONDS_EACH=${3:-20}
PHASE=${4:-all}
CXX=${FUZZ_CXX:-clang++}
case "$PHASE" in
  build | run | all) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

if [ "$PHASE" != run ] && ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run_fuzzers: $CXX not found (scripts/setup.sh --test installs clang)" >&2
  exit 1
fi

mkdir -p "$OUT_DIR"
status=0
for target in tcp_request_fuzz udp_message_fuzz; do
  dir="$OUT_DIR/$target"
  mkdir -p "$dir/corpus"
  if [ "$PHASE" != run ]; then
    "$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
      -I "$SRC_DIR/src" "$SRC_DIR/tests/hy2/fuzz/$target.cpp" "$SRC_DIR/src/hy2/protocol.cpp" \
      -o "$dir/$target"
  fi
  [ "$PHASE" = build ] && continue
  if [ ! -x "$dir/$target" ]; then
    echo "run_fuzzers: $dir/$target missing; build it first (the build does, when clang++ is found)" >&2
    status=1
    continue
  fi
  echo "run_fuzzers: $target for ${SECONDS_EACH}s"
  # -jobs stays at 1: the test run shares two cores with everything else.
  if ! (cd "$dir" && ./"$target" -max_total_time="$SECONDS_EACH" -max_len=4096 \
          -print_final_stats=1 corpus 2>"$dir/log.txt"); then
    echo "run_fuzzers: $target FAILED, see $dir/log.txt" >&2
    tail -n 40 "$dir/log.txt" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$dir/log.txt" || true
  fi
done
exit $status
