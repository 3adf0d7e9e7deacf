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
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
