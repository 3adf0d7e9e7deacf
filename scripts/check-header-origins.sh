#!/usr/bin/env bash
# check-header-origins.sh BUILD_DIR PREFIX
#
# Fails, naming each object and header, when an object of the ninja build in
# BUILD_DIR was compiled against an ngtcp2 or nghttp3 header from anywhere
# but PREFIX, the patched build of scripts/build-deps.sh. The program links
# the patched libraries; a system copy of their headers (Debian's
# libngtcp2-dev or libnghttp3-dev, or a mingw sysroot's) would compile the
# code against other declarations without a word. ninja records every header
# each object read, system headers included, so its dependency log says.
set -euo pipefail

if (($# != 2)); then
  echo "usage: scripts/check-header-origins.sh BUILD_DIR PREFIX" >&2
  exit 2
fi
build="$1"
prefix="$(realpath -m "$2")"

if ! deps="$(ninja -C "$build" -t deps 2>&1)"; then
  echo "check-header-origins: cannot read ninja's dependency log in $build:" >&2
  echo "$deps" >&2
  exit 2
fi

# An object's header list follows its "OBJECT: #deps N, ..." line, one
# indented path per line, relative paths being relative to the build folder.
result="$(
  awk -v prefix="$prefix/" -v build="$(realpath -m "$build")/" '
    /^[^ \t].*: #deps / { object = $1; sub(/:$/, "", object); objects++; next }
    /^[ \t]+/ {
      path = $1
      if (path !~ /(^|\/)(ngtcp2|nghttp3)\/[^\/]+\.h$/) next
      if (path !~ /^\//) path = build path
      if (index(path, prefix) == 1) { readers[object] = 1; next }
      print "  " object " read " path
    }
    END {
      n = 0
      for (o in readers) n++
      printf "SUMMARY %d %d\n", objects, n
    }' <<<"$deps"
)"
read -r _ objects readers <<<"$(grep '^SUMMARY ' <<<"$result")"
offenders="$(grep -v '^SUMMARY ' <<<"$result" || true)"

if ((objects == 0)); then
  echo "check-header-origins: no objects in the dependency log of $build (build first)" >&2
  exit 1
fi
if [[ -n "$offenders" ]]; then
  echo "check-header-origins: ngtcp2 or nghttp3 headers came from outside $prefix:" >&2
  echo "$offenders" >&2
  echo "Link each such target to hy2_internals (or to PkgConfig::NGTCP2 and PkgConfig::NGHTTP3)," >&2
  echo "whose include folders are the patched build's." >&2
  exit 1
fi
echo "check-header-origins: $objects objects in $build; the $readers that include ngtcp2 or" \
  "nghttp3 read them from $prefix only"
