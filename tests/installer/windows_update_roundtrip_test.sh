#!/usr/bin/env bash
# The whole update of the installed Windows program under wine, in a wine
# prefix and on a display of its own:
#   windows_update_roundtrip_test.sh REPO_DIR WINDOWS_BUILD_DIR
# The Windows build's installer (this version) installs the real program; a
# local update server offers the next release's installer (the same sources
# built as the next patch version, installer-next/ in the build folder); the
# update is asked for through the dashboard API, as the page does.
#   1. a tampered download is refused and nothing is launched;
#   2. the update replaces the running program, settings and history kept;
#   3. a program that does not quit when asked (its tray hung) is ended by
#      the installer, which then starts the new version.
set -uo pipefail

repo="$1"
win_build="$2"
work="$(mktemp -d)"
export ORADESK_WINEPREFIX="$work/prefix"
export WINEPREFIX="$ORADESK_WINEPREFIX"
export LC_ALL=C.UTF-8
wine_run="$repo/scripts/wine-run.sh"
xvfb_pid="" server_pid=""
cleanup() {
  # The prefix is this test's own: its server and every program in it go.
  wineserver -k 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
show_logs() {
  for f in "$work"/*.out; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
  for f in "$work"/*.log "$temp_dir"/vandro_install_*.log; do
    [[ -f "$f" ]] && { echo "--- $f"; iconv -f UTF-16 -t UTF-8 "$f"; }
  done
  [[ -n "${port:-}" ]] && { echo "--- /api/logs"; api GET /api/logs; }
}
win_path() { printf 'Z:%s' "${1//\//\\}"; }
# A path on the prefix's C: drive, as the program names it, on this side.
unix_path() {
  local p="${1//\\//}"
  printf '%s/drive_c%s' "$WINEPREFIX" "${p#[Cc]:}"
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }

# api METHOD PATH: the dashboard's answer body; fails on no answer or an
# error status.
api() {
  python3 - "$1" "http://127.0.0.1:$port$2" <<'PY'
import sys, urllib.request
method, url = sys.argv[1:]
req = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
try:
    with urllib.request.urlopen(req, timeout=30) as res:
        sys.stdout.write(res.read().decode())
except Exception as e:
    print(e, file=sys.stderr)
    sys.exit(1)
PY
}
# state_is PYTHON_EXPRESSION: true when /api/state, as "s", satisfies it.
state_is() {
  python3 - "http://127.0.0.1:$port/api/state" "$1" <<'PY'
import json, sys, urllib.request
try:
    s = json.load(urllib.request.urlopen(sys.argv[1], timeout=30))
except Exception:
    sys.exit(1)
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
# logged TEXT: a line of the running program's log holds TEXT.
logged() {
  python3 - "http://127.0.0.1:$port/api/logs" "$1" <<'PY'
import json, sys, urllib.request
lines = json.load(urllib.request.urlopen(sys.argv[1], timeout=30))
sys.exit(0 if any(sys.argv[2] in l["m"] for l in lines) else 1)
PY
}
# Like eventually, polling less often: each look starts python, and wine
# shares the machine's cores with it.
in_time() {
  local tries=240
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
# What the program shows of its settings and history.
record() {
  python3 - "$port" <<'PY'
import json, sys, urllib.request
base = "http://127.0.0.1:%s" % sys.argv[1]
get = lambda p: json.load(urllib.request.urlopen(base + p, timeout=30))
print(json.dumps({
    "config": get("/api/config"),
    "aggregates": get("/api/clients/aggregates"),
    "sessions": get("/api/clients/sessions?limit=200"),
}, sort_keys=True))
PY
}
# Processes of this prefix running the installed executable.
installed_pids() {
  local pid argv0
  for pid in $(pgrep -f 'oradesk\.exe'); do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null || continue
    # Started from here it keeps the path it was given; started by the
    # installer, wine names it by its Windows path.
    argv0="$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -1)"
    [[ "$argv0" == "$win_exe" || "$argv0" == "$app_dir/oradesk.exe" ]] && echo "$pid"
  done
}
installed_count_is() { [[ "$(installed_pids | wc -l)" == "$1" ]]; }
running_version_is() { state_is "s['updater']['currentVersion'] == '$1'"; }
install_logs() { ls "$temp_dir" 2>/dev/null | grep -E '^vandro_install_[0-9]+\.log$'; }
lacks() { ! grep -qF -- "$1" "$2"; }
# Ended, though not yet waited for.
exited() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)"
  [[ -z "$state" || "$state" == Z ]]
}

# Starts the installed program as a user would (no arguments: settings and
# data beside it); its output goes to $work/$1.out.
start_program() {
  ( cd "$app_dir" && exec "$wine_run" "$app_dir/oradesk.exe" </dev/null >"$work/$1.out" 2>&1 ) &
  program_pid=$!
  in_time listening "$port" || die "$1: the program does not serve its dashboard"
  in_time state_is "s['updater']['currentVersion'] != ''" || die "$1: no state"
}
# Offers the next release, with BODY as its installer, and asks for it.
offer_and_apply() {
  cp "$1" "$srv/dl/$(basename "$next_installer")"
  # The program checks once by itself a few seconds after it starts; that
  # check ending after a failed download would clear the error read below.
  in_time state_is "not s['updater']['lastCheck'].startswith('0001')" ||
    die "the program's own first check does not come"
  api POST /api/updater/check >/dev/null || die "update check"
  state_is "s['updater'].get('available', {}).get('version') == '$next_version'" ||
    die "the update is not offered: $(api GET /api/state)"
  api POST /api/updater/apply >/dev/null || die "apply refused"
}
write_endpoints() {
  # Every outside address is a closed local port, the update server aside.
  local dead="http://127.0.0.1:1"
  printf '{"acmeProduction":"%s/dir","acmeStaging":"%s/dir","dnspodAPI":"%s","geoAPI":"%s",
"ipv6Echo":["%s/"],"updateBase":"http://127.0.0.1:%s","dnsResolvers":["127.0.0.1:1"],
"upnpRootDesc":"%s/rootDesc.xml"%s}' "$dead" "$dead" "$dead" "$dead" "$dead" "$server_port" "$dead" \
    "${1:-}" >"$work/endpoints.json"
}

current_installer="$(ls "$win_build"/installer/vandro-server-setup-*.exe)"
next_installer="$(ls "$win_build"/installer-next/vandro-server-setup-*.exe)"
[[ -f "$current_installer" && -f "$next_installer" ]] || die "no installers in $win_build"
version="$(json_field "$win_build/installer/latest.json" version)"
next_version="$(json_field "$win_build/installer-next/latest.json" version)"

# A display of its own for the whole test: the installer and the new program
# outlive the program that started them.
start_display

# The update server: the next release's manifest, pointing at its installer
# here; the installer file is swapped per case.
srv="$work/srv"
mkdir -p "$srv/apps/vandro-server" "$srv/dl"
server_port="$(free_port)"
python3 -m http.server --bind 127.0.0.1 --directory "$srv" "$server_port" >/dev/null 2>&1 &
server_pid=$!
eventually listening "$server_port" || die "the update server does not start"
python3 - "$win_build/installer-next/latest.json" \
  "http://127.0.0.1:$server_port/dl/$(basename "$next_installer")" \
  >"$srv/apps/vandro-server/latest.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))
m["url"] = sys.argv[2]
print(json.dumps(m))
PY
# The same installer with one byte of its payload changed on the way.
cp "$next_installer" "$work/tampered.exe"
python3 - "$work/tampered.exe" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[-100] ^= 0xff
open(sys.argv[1], "wb").write(b)
PY

"$wine_run" cmd /c exit >/dev/null 2>&1 || die "wine does not start"
user="$("$wine_run" cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')"
app_dir="$WINEPREFIX/drive_c/users/$user/AppData/Local/Programs/Nimbrel服务端"
win_exe="C:\\users\\$user\\AppData\\Local\\Programs\\Nimbrel服务端\\oradesk.exe"
temp_dir="$(unix_path "$("$wine_run" cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')")"
[[ -d "$temp_dir" ]] || die "no temporary folder at $temp_dir"
# Opening the dashboard at start goes through wine's browser launcher,
# which must not start a browser on this machine.
"$wine_run" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null 2>&1 ||
  die "setting wine's browser"
export ORADESK_ENDPOINTS="$(win_path "$work/endpoints.json")"

timeout 300 "$wine_run" "$current_installer" /VERYSILENT /SUPPRESSMSGBOXES \
  "/LOG=$(win_path "$work/first-install.log")" </dev/null >/dev/null 2>&1 || die "first install"
port="$(free_port)"
cat >"$app_dir/config.json" <<EOF
{
  "subdomain": "hy",
  "zone": "example.test",
  "email": "ops@example.test",
  "dnspodToken": "4242,sekrit",
  "password": "pr@xy pw 密码",
  "listen": "127.0.0.1:$(free_port)",
  "dashboardAddr": "127.0.0.1:$port",
  "autoStart": false
}
EOF
mkdir -p "$app_dir/data"
printf '{"totalConns":41,"bytesUp":123456789,"bytesDown":987654321}' >"$app_dir/data/stats.json"
cat >"$app_dir/data/clients.json" <<'EOF'
{"sessions":[{"id":"0123456789abcdef0123456789abcdef","clientIP":"2001:db8::7","clientPort":50123,
"startedAt":"2026-03-01T08:00:00Z","endedAt":"2026-03-01T09:30:00Z","bytesUp":5000,"bytesDown":70000,
"geo":{"country":"Testland","city":"Harbour","isp":"Loop Net"},"disconnErr":"timeout: no recent network activity"}],
"geoCache":{"2001:db8::7":{"country":"Testland","city":"Harbour","isp":"Loop Net"}}}
EOF
write_endpoints
start_program old
check "the installed program runs as $version" running_version_is "$version"
before="$(record)"
check "the seeded client history shows" grep -q '"id": "0123456789abcdef0123456789abcdef"' <<<"$before"
# The counters are read when the proxy service starts, which this test
# leaves off (it would need the certificate peers); their file must stay.
config_before="$(sha "$app_dir/config.json")"
stats_before="$(sha "$app_dir/data/stats.json")"
clients_before="$(sha "$app_dir/data/clients.json")"
exe_before="$(sha "$app_dir/oradesk.exe")"
old_pid="$(installed_pids)"
check "one installed process runs" test -n "$old_pid" -a "$(wc -w <<<"$old_pid")" = 1

# 1. A tampered installer is never run.
offer_and_apply "$work/tampered.exe"
in_time state_is "s['updater'].get('lastErr') and not s['updater']['downloading']" ||
  die "the download does not fail"
check "the digest mismatch is reported" state_is \
  "s['updater']['lastErr'] == 'download: SHA256 mismatch: got $(sha "$work/tampered.exe"), want $(sha "$next_installer")'"
check "nothing was launched" state_is "'lastInstallLog' not in s['updater']"
check "no installer log" test -z "$(install_logs)"
check "the rejected download is removed" test -z "$(ls "$temp_dir" | grep '^vandro_update_')"
check "the old version keeps running" running_version_is "$version"
check "the same process" test "$(installed_pids)" = "$old_pid"
check "its executable untouched" test "$(sha "$app_dir/oradesk.exe")" = "$exe_before"

# 2. The update replaces the running program.
offer_and_apply "$next_installer"
in_time exited "$program_pid" || die "the old program does not exit"
wait "$program_pid"
check "the old program shut down the orderly way" grep -q "shutting down\.\.\." "$work/old.out"
check "the new version answers" in_time running_version_is "$next_version"
check "one process runs the installed file" in_time installed_count_is 1
check "a new process" test "$(installed_pids)" != "$old_pid"
check "the installed file is the new build" test "$(sha "$app_dir/oradesk.exe")" != "$exe_before"
check "settings and history unchanged" test "$(record)" = "$before"
check "config.json unchanged" test "$(sha "$app_dir/config.json")" = "$config_before"
check "stats.json unchanged" test "$(sha "$app_dir/data/stats.json")" = "$stats_before"
check "clients.json unchanged" test "$(sha "$app_dir/data/clients.json")" = "$clients_before"
check "the new program reads the settings beside it" \
  logged "v$next_version, config=${win_exe%oradesk.exe}config.json "
launched="$(sed -n 's/.*updater: launched installer (detached), log=\([^[:space:]]*\).*/\1/p' "$work/old.out")"
check "the program named the installer's log" test -n "$launched"
log="$(unix_path "$launched")"
check "the log is where the program said" test -f "$log"
log_text="$(iconv -f UTF-16 -t UTF-8 "$log" 2>/dev/null | tr -d '\r')"
check "the log names the update" grep -q "Setup of Nimbrel服务端 $next_version started" <<<"$log_text"
check "with the updater's switches" grep -q \
  'Command line: /SILENT /CLOSEAPPLICATIONS /RESTARTAPPLICATIONS /NOCANCEL /SUPPRESSMSGBOXES /LOG=' \
  <<<"$log_text"
check "it started the new program" grep -qF "Started: ${win_exe}" <<<"$log_text"
check "and finished" grep -q "Setup of Nimbrel服务端 $next_version finished." <<<"$log_text"

# 3. The tray path: back to this version, whose dashboard now ignores quit
# requests; the installer has to end it and start the new version.
timeout 300 "$wine_run" "$current_installer" /VERYSILENT /SUPPRESSMSGBOXES /CLOSEAPPLICATIONS \
  "/LOG=$(win_path "$work/downgrade.log")" </dev/null >/dev/null 2>&1 || die "reinstalling $version"
in_time installed_count_is 0 || die "the program does not quit for the reinstall"
write_endpoints ',"ignoreQuit":true'
start_program hung
# Read at start: the program the installer starts again quits when asked.
write_endpoints
check "the reinstalled version runs" running_version_is "$version"
hung_pid="$(installed_pids)"
rm -f "$temp_dir"/vandro_install_*.log
offer_and_apply "$next_installer"
in_time exited "$program_pid" || die "the hung program is never ended"
wait "$program_pid"
check "it never shut down by itself" lacks "shutting down..." "$work/hung.out"
check "the new version answers" in_time running_version_is "$next_version"
check "one new process runs the installed file" in_time installed_count_is 1
check "not the ended one" test "$(installed_pids)" != "$hung_pid"
log_text="$(iconv -f UTF-16 -t UTF-8 "$temp_dir"/vandro_install_*.log 2>/dev/null | tr -d '\r')"
check "the installer asked first" grep -q "Dashboard answered: HTTP/1.1 204 No Content" <<<"$log_text"
check "then ended it" grep -q "did not quit; ending it." <<<"$log_text"
check "and started the new version" grep -qF "Started: ${win_exe}" <<<"$log_text"
check "settings and history unchanged" test "$(record)" = "$before"

api POST /api/quit >/dev/null
check "the new version quits when asked" in_time installed_count_is 0

finish "Windows update round trip"
