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
# Out: a line "objects N", then "OBJECT<TAB>HEADER" for each ngtcp2 or
# nghttp3 header read.
reads="$(
  awk '
    /^[^ \t].*: #deps / { object = $1; sub(/:$/, "", object); objects++; next }
    /^[ \t]+/ && $1 ~ /(^|\/)(ngtcp2|nghttp3)\/[^\/]+\.h$/ { print object "\t" $1 }
    END { print "objects " objects + 0 }' <<<"$deps"
)"
objects="$(sed -n 's/^objects //p' <<<"$reads")"
if ((objects == 0)); then
  echo "check-header-origins: no objects in the dependency log of $build (build first)" >&2
  exit 1
fi

# The prefix may be reached through a link (the cache's "windows" names the
# current build), so both sides are compared resolved.
declare -A resolved
offenders=""
readers=()
while IFS=$'\t' read -r object header; do
  [[ "$object" == "objects "* ]] && continue
  [[ "$header" == /* ]] || header="$build/$header"
  [[ -n "${resolved[$header]:-}" ]] || resolved[$header]="$(realpath -m "$header")"
  if [[ "${resolved[$header]}" == "$prefix"/* ]]; then
    readers+=("$object")
  else
    offenders+="  $object read $header"$'\n'
  fi
done <<<"$reads"

if [[ -n "$offenders" ]]; then
  echo "check-header-origins: ngtcp2 or nghttp3 headers came from outside $prefix:" >&2
  printf '%s' "$offenders" >&2
  echo "Link each such target to hy2_internals (or to PkgConfig::NGTCP2 and PkgConfig::NGHTTP3)," >&2
  echo "whose include folders are the patched build's." >&2
  exit 1
fi
count="$(printf '%s\n' "${readers[@]}" | sort -u | grep -c . || true)"
echo "check-header-origins: $objects objects in $build; the $count that include ngtcp2 or" \
  "nghttp3 read them from $prefix only"
