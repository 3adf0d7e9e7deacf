#!/usr/bin/env bash
# Installs what is missing, builds everything with the test switch on and
# runs every test. Ends with ctest's summary line.
#
#   scripts/test.sh            the Linux build's tests
#   scripts/test.sh --windows  also the Windows build's, under wine: its unit
#                              tests and the whole program driven from the
#                              Linux side
#
# The Windows half is opt-in until its first complete run under wine: the
# cross-built program has not yet been linked against the finished
# libraries. The first --windows run builds those libraries from Debian's
# sources (about 21 minutes on two cores, see scripts/build-deps.sh) and
# later runs take them from the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
windows=0
case "${1:-}" in
  --windows) windows=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--windows]" >&2; exit 2 ;;
esac

if ((windows)); then scripts/setup.sh --windows; else scripts/setup.sh --test; fi
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

windows_program=""
if ((windows)); then
  # The Windows program first: the Linux build's whole-program test of it
  # drives it under wine from the Linux side (pebble, the Go client).
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  windows_program="$PWD/build/windows/src/desktop/oradesk.exe"
fi
cmake --preset test -DORADESK_WINDOWS_PROGRAM="$windows_program" >/dev/null
cmake --build --preset test -j "$jobs"

status=0
ctest --preset test -j "$jobs" || status=$?
if ((windows)); then
  # Each test binary under wine is a process start of a second or more; the
  # tests are few and long, so they run side by side.
  ctest --preset windows -j "$jobs" || status=$?
fi
exit "$status"
