#!/usr/bin/env bash
# Runs a Windows program under wine in the project's own wine prefix, so the
# user's ~/.wine is never touched. The prefix lives in the dependency cache
# (or $ORADESK_WINEPREFIX) and is created on first use.
set -euo pipefail
cache="${ORADESK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oradesk-deps}"
export WINEPREFIX="${ORADESK_WINEPREFIX:-$cache/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: their installers would ask to download them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine="$(command -v wine || true)"
[[ -n "$wine" ]] || { echo "wine-run: wine is not installed (scripts/setup.sh --test)" >&2; exit 127; }

if [[ ! -f "$WINEPREFIX/.ready" ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f "$WINEPREFIX/.ready" ]]; then
    "$wine" wineboot --init >/dev/null 2>&1
    "$(dirname "$(readlink -f "$wine")")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.ready"
  fi
  exec 9>&-
fi
exec "$wine" "$@"
