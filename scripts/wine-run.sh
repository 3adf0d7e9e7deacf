#!/usr/bin/env bash
# Runs a Windows program under wine in one of the project's own wine
# prefixes, so the user's ~/.wine is never touched:
#
#   wine-run.sh PROGRAM [ARGS...]   run it in the prefix
#   wine-run.sh --end               end every program of the prefix and its
#                                   wine server, and wait until they are gone
#   wine-run.sh --prepare           make the template now (half a minute once),
#                                   not inside the first test that needs it
#
# The prefix is $ORADESK_WINEPREFIX, else a shared one in the dependency
# cache. A prefix used for the first time is a copy of a template that
# `wineboot --init` made once and nothing runs in afterwards: seconds instead
# of half a minute, so a test can afford a prefix, and with it a wine server,
# of its own.
set -euo pipefail
cache="${ORADESK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oradesk-deps}"
template="$cache/wine-template"
export WINEPREFIX="${ORADESK_WINEPREFIX:-$cache/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: their installers would ask to download them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine="$(command -v wine || true)"
[[ -n "$wine" ]] || { echo "wine-run: wine is not installed (scripts/setup.sh --test)" >&2; exit 127; }

wineserver() {
  local beside
  beside="$(dirname "$(readlink -f "$wine")")/wineserver"
  if [[ -x "$beside" ]]; then "$beside" "$@"; else command wineserver "$@"; fi
}

# Runs the rest of the arguments once for the folder $1, under its lock,
# unless an earlier run left $1/.ready.
once_for() {
  local dir="$1"
  shift
  [[ -f "$dir/.ready" ]] && return 0
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    if [[ ! -f "$dir/.ready" ]]; then
      "$@"
      touch "$dir/.ready"
    fi
  ) 9>"$dir.lock"
}

init_template() {
  rm -rf "$template"
  WINEPREFIX="$template" "$wine" wineboot --init >/dev/null 2>&1
  # Its registry reaches the disk when its wine server ends.
  WINEPREFIX="$template" wineserver -w 2>/dev/null || true
}

copy_template() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  cp -a "$template/." "$WINEPREFIX/"
  rm -f "$WINEPREFIX/.ready"
}

if [[ "${1:-}" == "--end" ]]; then
  [[ -d "$WINEPREFIX" ]] || exit 0
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  exit 0
fi

once_for "$template" init_template
[[ "${1:-}" != "--prepare" ]] || exit 0
once_for "$WINEPREFIX" copy_template
exec "$wine" "$@"
