#!/usr/bin/env bash
# The Linux installer against the real program, in a private HOME:
#   linux_installer_test.sh REPO_DIR ORADESK_BINARY
# A fresh install, then the updater's silent update of a running program
# (asked to quit over its dashboard, restarted with the same command line,
# settings and data untouched), then start-at-log-in kept or changed, then
# removal.
set -uo pipefail

repo="$1"
binary="$2"
work="$(mktemp -d)"
pids_to_stop=()
cleanup() {
  for pid in "${pids_to_stop[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
show_logs() {
  for f in "$work"/*.log; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
}

state_answers() {
  python3 - "$1" <<'PY'
import sys, urllib.request
try:
    with urllib.request.urlopen("http://127.0.0.1:%s/api/state" % sys.argv[1], timeout=2) as r:
        sys.exit(0 if r.status == 200 else 1)
except Exception:
    sys.exit(1)
PY
}
installed_pids() {
  local link proc
  for proc in /proc/[0-9]*; do
    link="$(readlink "$proc/exe" 2>/dev/null)" || continue
    [[ "$link" == "$app_dir/oradesk" ]] && echo "${proc#/proc/}"
  done
}
running_pid_other_than() {
  local pid
  for pid in $(installed_pids); do [[ "$pid" != "$1" ]] && return 0; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP
app_dir="$HOME/.local/lib/vandro-server"

"$repo/scripts/make-linux-installer.sh" 0.3.1 "$(dirname "$binary")" "$work/out" \
  http://127.0.0.1:1/dl >"$work/make.log" 2>&1 || die "building the installer"
installer="$work/out/vandro-server-setup-0.3.1.run"
check "installer built" test -x "$installer"
check "manifest names the installer's size and digest" \
  manifest_describes "$work/out/latest.json" 0.3.1 "$installer" http://127.0.0.1:1/dl/vandro-server-setup-0.3.1.run

# First install, silent: files in place, no start at log-in.
"$installer" /SILENT "/LOG=$work/first.log" </dev/null >/dev/null 2>&1 || die "first install"
check "executable installed" test -x "$app_dir/oradesk"
check "menu entry names the executable" \
  grep -qx "Exec=\"$app_dir/oradesk\"" "$HOME/.local/share/applications/vandro-server.desktop"
check "log ends with the finish line" grep -q "finished" "$work/first.log"
check "no start at log-in without being asked" \
  test ! -e "$XDG_CONFIG_HOME/autostart/vandro-server.desktop" -a \
  ! -e "$XDG_CONFIG_HOME/systemd/user/vandro-server.service"

# The installed program runs with settings and data beside it.
port="$(free_port)"
printf '{"dashboardAddr":"127.0.0.1:%s","autoStart":false}' "$port" >"$app_dir/config.json"
mkdir -p "$app_dir/data"
printf '{"kept":true}' >"$app_dir/data/marker.json"
cp "$app_dir/config.json" "$work/config.before"
(cd "$app_dir" && exec setsid "$app_dir/oradesk" -config "$app_dir/config.json" \
  -storage "$app_dir/data" -no-open </dev/null >"$work/program.out" 2>&1) &
eventually state_answers "$port" || die "installed program does not answer"
old_pid="$(installed_pids | head -n 1)"
pids_to_stop+=("$old_pid")

# The update, with the updater's command line and a switch it does not know.
"$installer" /SILENT /CLOSEAPPLICATIONS /RESTARTAPPLICATIONS /NOCANCEL /SUPPRESSMSGBOXES \
  /FUTURESWITCH "/LOG=$work/update.log" </dev/null >/dev/null 2>&1 || die "update install"
check "old process gone" gone "$old_pid"
check "it quit when asked, not by force" grep -q "Process $old_pid has quit" "$work/update.log"
check "new process started from the installed file" eventually running_pid_other_than "$old_pid"
new_pid="$(installed_pids | head -n 1)"
pids_to_stop+=("$new_pid")
check "new process answers on the same dashboard" eventually state_answers "$port"
check "same command line" test "$(tr '\0' ' ' <"/proc/$new_pid/cmdline")" = \
  "$app_dir/oradesk -config $app_dir/config.json -storage $app_dir/data -no-open "
check "data beside the executable kept" grep -q kept "$app_dir/data/marker.json"
check "settings kept" cmp -s "$app_dir/config.json" "$work/config.before"
kill -TERM "$new_pid" 2>/dev/null
eventually gone "$new_pid"

# A program that does not answer on its dashboard is stopped by force.
(cd "$app_dir" && exec setsid "$app_dir/oradesk" -config "$app_dir/config.json" \
  -storage "$app_dir/data" -no-open </dev/null >/dev/null 2>&1) &
eventually state_answers "$port" || die "program does not answer before the forced stop"
stuck_pid="$(installed_pids | head -n 1)"
pids_to_stop+=("$stuck_pid")
kill -STOP "$stuck_pid"
"$installer" /SILENT /CLOSEAPPLICATIONS "/LOG=$work/forced.log" </dev/null >/dev/null 2>&1 ||
  die "forced-stop install"
check "a frozen program is stopped" gone "$stuck_pid"
check "the log says it was stopped" grep -q "Process $stuck_pid stopped" "$work/forced.log"
check "no restart without the switch" test -z "$(installed_pids)"

# Start at log-in: chosen on, kept by a silent update, chosen off.
autostart="$XDG_CONFIG_HOME/autostart/vandro-server.desktop"
unit="$XDG_CONFIG_HOME/systemd/user/vandro-server.service"
DISPLAY=:99 "$installer" /AUTOSTART=yes </dev/null >/dev/null 2>&1
check "desktop session: autostart entry" test -f "$autostart"
DISPLAY=:99 "$installer" /SILENT </dev/null >/dev/null 2>&1
check "silent update keeps the autostart entry" test -f "$autostart"
"$installer" /AUTOSTART=no </dev/null >/dev/null 2>&1
check "switched off" test ! -e "$autostart"
"$installer" /AUTOSTART=yes </dev/null >/dev/null 2>&1
check "no desktop: a systemd user unit" grep -q "ExecStart=\"$app_dir/oradesk\"" "$unit"

# Removal. A silent one while the program runs: the program is closed and
# its files and log-in entry go, the settings and data stay.
check "the uninstaller is installed" test -x "$app_dir/uninstall.sh"
(cd "$app_dir" && exec setsid "$app_dir/oradesk" -config "$app_dir/config.json" \
  -storage "$app_dir/data" -no-open </dev/null >/dev/null 2>&1) &
eventually state_answers "$port" || die "program does not answer before the removal"
running_pid="$(installed_pids | head -n 1)"
pids_to_stop+=("$running_pid")
"$app_dir/uninstall.sh" /SILENT "/LOG=$work/uninstall.log" </dev/null >/dev/null 2>&1 ||
  die "silent removal"
check "removal closes the running program" gone "$running_pid"
check "it was asked to quit" grep -q "Process $running_pid has quit" "$work/uninstall.log"
check "program, uninstaller and menu entry removed" test ! -e "$app_dir/oradesk" -a \
  ! -e "$app_dir/uninstall.sh" -a ! -e "$HOME/.local/share/applications/vandro-server.desktop"
check "start at log-in removed" test ! -e "$unit" -a ! -e "$autostart"
check "a silent removal keeps the settings" cmp -s "$app_dir/config.json" "$work/config.before"
check "a silent removal keeps the data" grep -q kept "$app_dir/data/marker.json"

# At a terminal the answers decide; /REMOVEDATA removes without asking.
at_terminal() {
  local answers="$1"
  shift
  printf '%b' "$answers" | script -qec "$(printf '%q ' "$@")" /dev/null >"$work/terminal.out" 2>&1
}
kept_or_removed() { if [[ -e "$1" ]]; then echo kept; else echo removed; fi; }
while IFS='|' read -r what answers switches program_left data_left; do
  "$installer" /SILENT </dev/null >/dev/null 2>&1 || die "reinstall"
  cp "$work/config.before" "$app_dir/config.json"
  mkdir -p "$app_dir/data" && printf '{"kept":true}' >"$app_dir/data/marker.json"
  # shellcheck disable=SC2086
  at_terminal "$answers" "$app_dir/uninstall.sh" $switches
  check "$what: program $program_left" test "$(kept_or_removed "$app_dir/oradesk")" = "$program_left"
  check "$what: settings $data_left" test "$(kept_or_removed "$app_dir/config.json")" = "$data_left"
  check "$what: data $data_left" test "$(kept_or_removed "$app_dir/data")" = "$data_left"
done <<'TABLE'
removal declined|n\n||kept|kept
removal confirmed, data question left at its default|y\n\n||removed|kept
removal and data removal confirmed|y\ny\n||removed|removed
silent with /REMOVEDATA||/SILENT /REMOVEDATA|removed|removed
TABLE
check "nothing left after removing everything" test ! -e "$app_dir"

finish installer
