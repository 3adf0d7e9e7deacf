#!/usr/bin/env bash
# Installs what is missing, builds everything with the test switch on and
# runs every test: the Linux build's, then the Windows build's under wine.
# Ends with ctest's summary line.
#
# The Windows libraries are built from Debian's sources the first time
# (about 21 minutes on two cores, see scripts/build-deps.sh) and taken from
# the cache afterwards (a few seconds to check the key).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh --windows
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi

# The Windows program first: the Linux build's whole-program test of it
# drives it under wine from the Linux side (pebble, the Go client).
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
cmake --preset test -DORADESK_WINDOWS_PROGRAM="$PWD/build/windows/src/desktop/oradesk.exe" >/dev/null
cmake --build --preset test -j "$jobs"

status=0
ctest --preset test -j "$jobs" || status=$?
# Each test binary under wine is a process start of a second or more; the
# tests are few and long, so they run side by side.
ctest --preset windows -j "$jobs" || status=$?
exit "$status"
