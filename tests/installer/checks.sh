# Sourced by the installer tests. Each defines show_logs, which prints the
# installer logs after a failure.

failures=0
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
die() {
  echo "FAIL: $*"
  show_logs
  exit 1
}
# Ends the test with its verdict.
finish() {
  if ((failures > 0)); then
    show_logs
    exit 1
  fi
  echo "all $1 checks passed"
}
# Waits for a condition the installer or the program brings about, with a
# generous bound only so that a broken build ends the test.
eventually() {
  local tenths=600
  while ((tenths-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# A virtual display of the test's own in DISPLAY, its server's pid in
# xvfb_pid. Xvfb picks a free display number itself (xvfb-run -a can pick
# the same number as another test starting at the same moment). Needs $work.
start_display() {
  exec 5>"$work/display"
  Xvfb -displayfd 5 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  exec 5>&-
  eventually test -s "$work/display" || die "Xvfb does not start"
  export DISPLAY=":$(head -1 "$work/display")"
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# manifest_describes LATEST_JSON VERSION INSTALLER URL: the manifest holds
# exactly the version, empty notes, the installer's size and digest, and the
# URL.
manifest_describes() {
  python3 - "$1" "$2" "$(stat -c %s "$3")" "$(sha256sum "$3" | cut -d' ' -f1)" "$4" <<'PY'
import json, sys
path, version, size, sha, url = sys.argv[1:]
m = json.load(open(path))
sys.exit(0 if m == {"version": version, "notes": "", "size": int(size), "url": url, "sha256": sha} else 1)
PY
}
