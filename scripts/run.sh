#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Arguments are
# passed to the program (for example --no-open or --storage DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target oradesk
exec build/release/src/desktop/oradesk "$@"
