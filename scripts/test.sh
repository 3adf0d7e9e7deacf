#!/usr/bin/env bash
# Installs what is missing, builds everything with the test switch on and
# runs every test. Ends with ctest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
if [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test -j "$(nproc)"
