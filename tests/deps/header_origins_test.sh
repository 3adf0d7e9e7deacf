#!/usr/bin/env bash
# scripts/check-header-origins.sh against a two-object ninja build whose
# objects include an ngtcp2.h from a stand-in "patched" prefix or from a
# stand-in system folder:
#   header_origins_test.sh REPO_DIR
set -uo pipefail

repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
expect() {
  local what="$1" want="$2"
  shift 2
  local out status=0
  out="$("$@" 2>&1)" || status=$?
  if ((status == want)); then
    echo "ok: $what"
  else
    echo "FAIL: $what (exit $status, wanted $want):"
    echo "$out"
    failures=$((failures + 1))
  fi
  LAST_OUTPUT="$out"
}

mkdir -p "$work/patched/include/ngtcp2" "$work/system/include/ngtcp2" "$work/src" "$work/build"
echo '#define FROM_PATCHED 1' >"$work/patched/include/ngtcp2/ngtcp2.h"
echo '#define FROM_SYSTEM 1' >"$work/system/include/ngtcp2/ngtcp2.h"
echo '#include <ngtcp2/ngtcp2.h>' >"$work/src/uses_ngtcp2.c"
echo 'int plain(void) { return 0; }' >"$work/src/plain.c"

# $1: the include folder uses_ngtcp2.c is compiled with; $2: "build" to build.
configure() {
  cat >"$work/build/build.ninja" <<NINJA
rule cc
  command = cc -MD -MF \$out.d -isystem $1 -c \$in -o \$out
  depfile = \$out.d
  deps = gcc
build uses_ngtcp2.o: cc $work/src/uses_ngtcp2.c
build plain.o: cc $work/src/plain.c
NINJA
  ninja -C "$work/build" -t clean >/dev/null
  [[ "${2:-}" != build ]] || ninja -C "$work/build" >/dev/null
}

expect "a folder with no build file cannot be read" 2 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/patched"
configure "$work/system/include"
expect "a configured but unbuilt folder is refused, not passed" 1 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/patched"

configure "$work/patched/include" build
expect "headers from the patched prefix pass" 0 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/patched"
[[ "$LAST_OUTPUT" == *"2 objects"*"the 1 that include"* ]] || {
  echo "FAIL: the summary counts objects and readers: $LAST_OUTPUT"
  failures=$((failures + 1))
}

# The cache names the current build through a link; either side may use it.
ln -s patched "$work/current"
expect "a prefix named through a link is the folder it points at" 0 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/current"
configure "$work/current/include" build
expect "headers read through a link to the prefix pass" 0 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/patched"

configure "$work/system/include" build
expect "a header from another folder fails" 1 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/patched"
[[ "$LAST_OUTPUT" == *"uses_ngtcp2.o read $work/system/include/ngtcp2/ngtcp2.h"* ]] || {
  echo "FAIL: the failure names the object and the header: $LAST_OUTPUT"
  failures=$((failures + 1))
}

# A prefix that is only a leading part of the folder's name is not that folder.
expect "a sibling folder sharing the prefix's name is outside it" 1 \
  "$repo/scripts/check-header-origins.sh" "$work/build" "$work/sys"

exit $((failures > 0))
