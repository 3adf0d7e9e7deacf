#!/usr/bin/env bash
# Installs what is missing, builds everything with the test switch on and
# runs every test. Ends with ctest's summary line.
#
#   scripts/test.sh               both builds' tests: the Linux program's, and
#                                 the Windows program's under wine (its unit
#                                 tests, its imports, and the whole program
#                                 driven from the Linux side)
#   scripts/test.sh --linux-only  the Linux build's tests alone
#
# The first run builds the Windows libraries from Debian's sources (see
# scripts/build-deps.sh); later runs take them from the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's names and texts are Chinese, and the tests read them back
# from file names (which wine maps through the locale), window titles and
# program output. Without a UTF-8 locale (a minimal install, a cleared
# environment) all of that is garbled; C.UTF-8 comes with every Debian.
export LC_ALL=C.UTF-8
jobs="$(nproc)"
windows=1
case "${1:-}" in
  --linux-only) windows=0 ;;
  --windows | "") ;;
  *) echo "usage: scripts/test.sh [--linux-only]" >&2; exit 2 ;;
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
  scripts/check-header-origins.sh build/windows "$(scripts/build-deps.sh --target windows --print-prefix)"
  windows_program="$PWD/build/windows/src/desktop/oradesk.exe"
  # The wine prefix every wine test copies, made before any test's clock runs.
  scripts/wine-run.sh --prepare
fi
cmake --preset test -DORADESK_WINDOWS_PROGRAM="$windows_program" >/dev/null
cmake --build --preset test -j "$jobs"
# Every object that includes ngtcp2 or nghttp3 read the patched build's headers.
scripts/check-header-origins.sh build/test "$(scripts/build-deps.sh --target linux --print-prefix)"

status=0
ctest --preset test -j "$jobs" || status=$?
if ((windows)); then
  # One at a time: the wine server, started by whichever test comes first,
  # keeps that test's output open until every wine program has ended, so a
  # test beside a hung one would be counted as hung too. Together they take
  # about a minute.
  ctest --preset windows -j 1 || status=$?
fi
exit "$status"
