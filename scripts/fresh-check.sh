#!/usr/bin/env bash
# Runs the README's test command as a new user would: in a minimal Debian 12
# root made with mmdebstrap from this machine's package sources, on a clone
# of the committed files, as root. What an old package on this machine
# supplies (a header, a tool) is missing there, so a set-up step that only
# this machine's history made unnecessary shows up as a failure.
#
#   scripts/fresh-check.sh            the Linux half (scripts/test.sh --linux-only)
#   scripts/fresh-check.sh --all      the whole test command (scripts/test.sh)
#   scripts/fresh-check.sh --keep     keep the root afterwards, for debugging
#
# The root lives under ${FRESH_CHECK_DIR:-/var/tmp} and is removed at the
# end. The test command runs in private mount and process namespaces: /proc,
# /dev and /sys are mounted for it alone, nothing it starts outlives it, and
# the host's mounts, packages and files stay as they were (but for
# mmdebstrap, installed once if missing, and the log, whose path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

mode=--linux-only
keep=0
for arg in "$@"; do
  case "$arg" in
    --all) mode="" ;;
    --linux-only) mode=--linux-only ;;
    --keep) keep=1 ;;
    *) echo "usage: scripts/fresh-check.sh [--all] [--keep]" >&2; exit 2 ;;
  esac
done
if (($(id -u) != 0)); then
  echo "fresh-check: run as root (it builds a Debian root and runs the test command in it)" >&2
  exit 2
fi

log() { echo "fresh-check: $*"; }
started=$(date +%s)
elapsed() {
  local s=$(($(date +%s) - started))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

if ! command -v mmdebstrap >/dev/null; then
  log "installing mmdebstrap"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

# The machine's own package sources, in both apt formats; the disabled ones
# (any other file name) stay out as they do for apt here.
sources=()
[[ -s /etc/apt/sources.list ]] && sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && sources+=("$f")
done
if ((${#sources[@]} == 0)); then
  echo "fresh-check: this machine has no apt sources to build the root from" >&2
  exit 1
fi

mkdir -p "${FRESH_CHECK_DIR:-/var/tmp}" build
root="$(mktemp -d "${FRESH_CHECK_DIR:-/var/tmp}/oradesk-fresh.XXXXXX")"
logfile="$repo/build/fresh-check-$(date +%Y%m%d-%H%M%S).log"

namespace_pid=""
remove_root() {
  # An interrupted check takes everything it started with it.
  [[ -z "$namespace_pid" ]] || kill "$namespace_pid" 2>/dev/null || true
  [[ -z "$namespace_pid" ]] || wait "$namespace_pid" 2>/dev/null || true
  if ((keep)); then
    log "kept the root at $root"
    return
  fi
  # The mounts belonged to the private namespace and went with it; a root
  # that still has one is left alone rather than emptied through it.
  if grep -q " $root/" /proc/mounts; then
    echo "fresh-check: $root still has mounts; not removing it" >&2
    return
  fi
  rm -rf --one-file-system "$root"
}
trap remove_root EXIT
trap 'exit 130' INT TERM

log "building a minimal Debian 12 root in $root (log: $logfile)"
# dpkg skips its fsync calls in the root (it is thrown away anyway): the
# same packages, in a fraction of the time on a busy disk.
if ! mmdebstrap --variant=minbase --quiet --dpkgopt=force-unsafe-io bookworm "$root" "${sources[@]}" >>"$logfile" 2>&1; then
  echo "fresh-check: mmdebstrap failed after $(elapsed); see $logfile" >&2
  tail -20 "$logfile" >&2
  exit 1
fi
# Name resolution as on any installed machine (the mirror is named by host).
cp /etc/resolv.conf /etc/hosts "$root/etc/"
# The certificate authorities this machine adds to the system's own (a
# network that inspects TLS, as here) belong to the machine, not to the
# project: without them npm cannot reach its registry. They go in as one
# file for Node (NODE_EXTRA_CA_CERTS) and beside the system's for the rest.
extra_ca=""
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  cat /usr/local/share/ca-certificates/*.crt >"$root/etc/fresh-check-extra-ca.pem"
  extra_ca=/etc/fresh-check-extra-ca.pem
fi
# The committed files only, as a clean clone has them.
git clone --quiet --no-hardlinks "$repo" "$root/root/oradesk"
log "root ready after $(elapsed); running scripts/test.sh ${mode:-(whole)}"

status=0
unshare --mount --propagation private --pid --fork --kill-child --mount-proc="$root/proc" \
  /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ROOT="$root" MODE="$mode" EXTRA_CA="$extra_ca" bash -c '
    set -e
    mount --rbind /dev "$ROOT/dev"
    mount -t sysfs sysfs "$ROOT/sys"
    exec chroot "$ROOT" /usr/bin/env -i HOME=/root TERM=dumb ${EXTRA_CA:+NODE_EXTRA_CA_CERTS=$EXTRA_CA} \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      bash -c "cd /root/oradesk && scripts/test.sh $MODE"
  ' >>"$logfile" 2>&1 &
namespace_pid=$!
wait "$namespace_pid" || status=$?
namespace_pid=""

log "the test command ended with status $status after $(elapsed)"
# ctest's summary of each run, the header check and the failed tests.
grep -E '^(check-header-origins|[0-9]+% tests passed|Total Test time|The following tests FAILED|[[:space:]]+[0-9]+ - )' \
  "$logfile" | sed 's/^/  /' || true
if ((status != 0)); then
  echo "fresh-check: FAILED; the last lines of $logfile:" >&2
  tail -30 "$logfile" >&2
fi
exit "$status"
