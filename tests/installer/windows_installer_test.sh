#!/usr/bin/env bash
# The Windows installer under wine, in a wine prefix of its own:
#   windows_installer_test.sh REPO_DIR [WINDOWS_BUILD_DIR]
# A stand-in for the program (tests/installer/windows/stand_in.c) plays the
# running program: it quits when its dashboard is asked to, or, told to
# ignore that, waits to be ended by force; it records the firewall steps it
# is asked for. Install, update with the updater's switches, start at
# log-on, removal. With the Windows build, its installer of the real program
# then shows the firewall calls those steps make, as wine traces them.
set -uo pipefail

repo="$1"
win_build="${2:-}"
work="$(mktemp -d)"
export ORADESK_WINEPREFIX="$work/prefix"
export WINEPREFIX="$ORADESK_WINEPREFIX"
wine_run="$repo/scripts/wine-run.sh"
xvfb_pid=""
cleanup() {
  wineserver -k 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
show_logs() {
  for f in "$work"/*.log; do [[ -f "$f" ]] && { echo "--- $f"; iconv -f UTF-16 -t UTF-8 "$f"; }; done
  for f in "$work"/steps.txt "$work"/*-trace.txt; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
}
log_has() { iconv -f UTF-16 -t UTF-8 "$work/$1" | grep -q -- "$2"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }
# The firewall steps the installers asked the stand-in for, the last first.
last_step() { tail -n 1 "$work/steps.txt" 2>/dev/null | tr -d '\r'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
not_listening() { ! listening "$1"; }
# A string value of a registry key, read from an export: the console output
# of reg query loses the Chinese value names.
reg_value() {
  local file="$work/key.reg"
  rm -f "$file"
  "$wine_run" reg export "$1" "$(win_path "$file")" /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$file" | tr -d '\r' | python3 -c '
import re, sys
for line in sys.stdin:
    m = re.fullmatch(r"\"((?:[^\"\\]|\\.)*)\"=\"((?:[^\"\\]|\\.)*)\"\n?", line)
    unescape = lambda t: re.sub(r"\\(.)", r"\1", t)
    if m and unescape(m.group(1)) == sys.argv[1]:
        print(unescape(m.group(2)))' "$2"
}
installer_run() {
  timeout 300 "$wine_run" "$installer" "$@" </dev/null >/dev/null 2>&1
}

command -v makensis >/dev/null || die "makensis is not installed"
# /SILENT shows a progress window, which needs a display.
start_display
mkdir -p "$work/build"
x86_64-w64-mingw32-gcc -O2 -mwindows -o "$work/build/oradesk.exe" \
  "$repo/tests/installer/windows/stand_in.c" -lws2_32 || die "building the stand-in"
"$repo/scripts/make-windows-installer.sh" 0.3.2 "$work/build" "$work/out" http://127.0.0.1:1/dl \
  >"$work/make.txt" 2>&1 || { cat "$work/make.txt"; die "building the installer"; }
installer="$work/out/vandro-server-setup-0.3.2.exe"
check "manifest names the installer's size and digest" \
  manifest_describes "$work/out/latest.json" 0.3.2 "$installer" http://127.0.0.1:1/dl/vandro-server-setup-0.3.2.exe

export STAND_IN_STEPS="$(win_path "$work/steps.txt")"
"$wine_run" cmd /c exit >/dev/null 2>&1 || die "wine does not start"
user="$("$wine_run" cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')"
app_dir="$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Nimbrel服务端"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\vandro-server'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# First install, without any window.
timeout 300 "$wine_run" "$installer" /VERYSILENT /SUPPRESSMSGBOXES /FUTURESWITCH \
  "/LOG=$(win_path "$work/first.log")" </dev/null >/dev/null 2>&1 || die "first install"
check "installed in the per-user programs folder" test -f "$app_dir/oradesk.exe" -a -f "$app_dir/uninstall.exe"
check "Start menu entry" test -f \
  "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Nimbrel服务端.lnk"
check "registered for Apps & features" test "$(reg_value "$uninstall_key" DisplayVersion)" = 0.3.2
check "uninstaller named" test "$(reg_value "$uninstall_key" UninstallString)" = \
  "\"C:\\users\\$user\\AppData\\Local\\Programs\\Nimbrel服务端\\uninstall.exe\""
check "no start at log-on unless chosen" test -z "$(reg_value "$run_key" "Nimbrel服务端")"
check "log ends with the finish line" log_has first.log "Setup of Nimbrel服务端 0.3.2 finished."
# wine runs every program as administrator, so the rule is always asked for
# here; without settings, for the program's default port.
check "firewall rule asked for the default port" test "$(last_step)" = "--allow-firewall 36712"
check "and logged" log_has first.log 'Firewall: rule "Nimbrel服务端 (UDP)" added.'

# The program runs with settings and data beside it; the update asks it to
# quit over its dashboard and starts it again.
port="$(free_port)"
printf '{\n  "listen": "[::]:40123",\n  "dashboardAddr": "127.0.0.1:%s",\n  "autoStart": false\n}' \
  "$port" >"$app_dir/config.json"
mkdir -p "$app_dir/data" && printf '{"kept":true}' >"$app_dir/data/marker.json"
cp "$app_dir/config.json" "$work/config.before"
("$wine_run" "$app_dir/oradesk.exe" </dev/null >/dev/null 2>&1 &)
eventually listening "$port" || die "the stand-in does not listen"
installer_run /SILENT /CLOSEAPPLICATIONS /RESTARTAPPLICATIONS /NOCANCEL /SUPPRESSMSGBOXES \
  "/LOG=$(win_path "$work/update.log")" || die "update install"
check "asked over the dashboard" log_has update.log "Dashboard answered: HTTP/1.1 204 No Content"
check "it quit by itself" log_has update.log "The program has quit."
check "started again" log_has update.log "Started: "
check "the new program runs" eventually listening "$port"
check "settings kept" cmp -s "$app_dir/config.json" "$work/config.before"
check "firewall rule asked for the configured port" test "$(last_step)" = "--allow-firewall 40123"
check "data kept" grep -q kept "$app_dir/data/marker.json"

# A program that does not quit when asked is ended by force; without
# /RESTARTAPPLICATIONS it is not started again.
touch "$app_dir/ignore-quit"
installer_run /SILENT /CLOSEAPPLICATIONS /SUPPRESSMSGBOXES "/LOG=$(win_path "$work/forced.log")" ||
  die "forced-close install"
check "a program that does not quit is ended" log_has forced.log "did not quit; ending it."
# The stand-in that ignored the request still held its socket.
check "nothing runs afterwards: no restart without the switch" not_listening "$port"
rm -f "$app_dir/ignore-quit"

# The program that launched the update quit before the installer looked
# (the dashboard's way): it is started again all the same.
VANDRO_UPDATE_FROM_PID=999999 installer_run /SILENT /CLOSEAPPLICATIONS /RESTARTAPPLICATIONS \
  /SUPPRESSMSGBOXES "/LOG=$(win_path "$work/caller.log")" || die "update after the caller quit"
check "the launching program is started again" \
  log_has caller.log "Process 999999, which started this update, has quit by itself."
check "it runs" eventually listening "$port"
# In a subshell: the stand-in may close the connection as it quits, before
# the request is written out, and the SIGPIPE must not end this script.
(printf 'POST /api/quit HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Length: 0\r\n\r\n' "$port" \
  >"/dev/tcp/127.0.0.1/$port") 2>/dev/null || true
eventually not_listening "$port" || die "the stand-in does not quit"

# Start at log-on: chosen on, kept by a silent update, chosen off.
timeout 300 "$wine_run" "$installer" /VERYSILENT /AUTOSTART=yes </dev/null >/dev/null 2>&1
check "start at log-on on" test "$(reg_value "$run_key" "Nimbrel服务端")" = \
  "\"C:\\users\\$user\\AppData\\Local\\Programs\\Nimbrel服务端\\oradesk.exe\""
timeout 300 "$wine_run" "$installer" /VERYSILENT </dev/null >/dev/null 2>&1
check "a silent update keeps it" test -n "$(reg_value "$run_key" "Nimbrel服务端")"
timeout 300 "$wine_run" "$installer" /VERYSILENT /AUTOSTART=no </dev/null >/dev/null 2>&1
check "start at log-on off" test -z "$(reg_value "$run_key" "Nimbrel服务端")"

# Removal: a silent one keeps settings and data, /REMOVEDATA removes them.
# The uninstaller runs from a copy of itself, so its end is waited for.
timeout 300 "$wine_run" "$installer" /VERYSILENT /AUTOSTART=yes </dev/null >/dev/null 2>&1
program_removed() { [[ ! -e "$app_dir/oradesk.exe" && ! -e "$app_dir/uninstall.exe" ]]; }
timeout 300 "$wine_run" "$app_dir/uninstall.exe" /S </dev/null >/dev/null 2>&1
check "silent removal removes the program" eventually program_removed
check "the uninstaller asked for the rule to go" test "$(last_step)" = "--remove-firewall"
check "and its Apps & features entry" test -z "$(reg_value "$uninstall_key" DisplayName)"
check "and start at log-on" test -z "$(reg_value "$run_key" "Nimbrel服务端")"
check "a silent removal keeps the settings" cmp -s "$app_dir/config.json" "$work/config.before"
check "a silent removal keeps the data" grep -q kept "$app_dir/data/marker.json"
timeout 300 "$wine_run" "$installer" /VERYSILENT </dev/null >/dev/null 2>&1
timeout 300 "$wine_run" "$app_dir/uninstall.exe" /S /REMOVEDATA </dev/null >/dev/null 2>&1
check "/REMOVEDATA removes everything" eventually test ! -e "$app_dir"

# The real program's steps. wine keeps no firewall rules: its firewall
# objects take every call and trace it ("fixme:hnetcfg:<call> <object>,
# <value>"), so the calls are what can be checked, not a rule in place.
if [[ -n "$win_build" ]]; then
  real_installer="$(ls "$win_build"/installer/vandro-server-setup-*.exe | head -n 1)"
  [[ -f "$real_installer" ]] || die "no installer in $win_build/installer"
  # The values a call was made with, one line each.
  trace_values() { tr -d '\r' <"$work/$1" | sed -n "s/^.*:hnetcfg:$2 [^,]*, //p"; }
  trace_has() { trace_values "$1" "$2" | grep -qxF -- "$3"; }
  trace_calls() { tr -d '\r' <"$work/$1" | grep -c -- ":hnetcfg:$2 "; }
  rule_name='L"Nimbrel\670d\52a1\7aef (UDP)"' # 服务端
  mkdir -p "$app_dir"
  printf '{\n  "listen": "[::]:40124",\n  "autoStart": false\n}' >"$app_dir/config.json"
  WINEDEBUG=-all,fixme+hnetcfg timeout 300 "$wine_run" "$real_installer" /VERYSILENT \
    /SUPPRESSMSGBOXES "/LOG=$(win_path "$work/real.log")" </dev/null >/dev/null \
    2>"$work/install-trace.txt" || die "installing the real program"
  check "the real step was run" log_has real.log 'Firewall: rule "Nimbrel服务端 (UDP)" added.'
  check "it names its rule" trace_has install-trace.txt netfw_rule_put_Name "$rule_name"
  check "for the configured port" trace_has install-trace.txt netfw_rule_put_LocalPorts 'L"40124"'
  check "inbound UDP, allowed" eval 'trace_has install-trace.txt netfw_rule_put_Protocol 17 &&
    trace_has install-trace.txt netfw_rule_put_Direction 1 &&
    trace_has install-trace.txt netfw_rule_put_Action 1'
  check "for the installed program" trace_has install-trace.txt netfw_rule_put_ApplicationName \
    'L"C:\\users\\'"$user"'\\AppData\\Local\\Programs\\Nimbrel\670d\52a1\7aef\\oradesk.exe"'
  check "and adds it once" test "$(trace_calls install-trace.txt netfw_rules_Add)" = 1
  WINEDEBUG=-all,fixme+hnetcfg timeout 300 "$wine_run" "$app_dir/uninstall.exe" /S \
    "/LOG=$(win_path "$work/real-removal.log")" </dev/null >/dev/null 2>"$work/uninstall-trace.txt"
  check "the real program is removed" eventually program_removed
  check "its rule is asked to go by name" trace_has uninstall-trace.txt netfw_rules_Remove "$rule_name"
  check "and the removal logged" log_has real-removal.log 'Firewall: no rule "Nimbrel服务端 (UDP)" is left.'
fi

finish "Windows installer"
