#!/usr/bin/env bash
# Runs inside the self-extracting installer, from the folder it unpacked to.
# Installs the program for the current user under ~/.local, and understands
# the switches the program's updater passes (the same ones as the Windows
# installer): /SILENT, /VERYSILENT, /SUPPRESSMSGBOXES, /NOCANCEL, /LOG=<path>,
# /CLOSEAPPLICATIONS, /RESTARTAPPLICATIONS. Unknown switches are ignored.
#
# It also stays in the install folder as uninstall.sh, which removes the
# program again: it asks before removing the settings and data beside the
# executable, and with /SILENT asks nothing and keeps them unless
# /REMOVEDATA is given.
set -uo pipefail

SLUG=vandro-server
EXE=oradesk
TITLE="Nimbrel服务端"

INSTALL_DIR="$HOME/.local/lib/$SLUG"
DESKTOP_FILE="$HOME/.local/share/applications/$SLUG.desktop"
AUTOSTART_FILE="${XDG_CONFIG_HOME:-$HOME/.config}/autostart/$SLUG.desktop"
UNIT_FILE="${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$SLUG.service"
# How long a running program gets to quit by itself before it is stopped.
QUIT_GRACE_TENTHS=150
TERM_GRACE_TENTHS=50

silent=n
log_path=
close_apps=n
restart_apps=n
autostart_choice=
remove_data=n
uninstall=n
[[ "$(basename "$0")" == uninstall.sh ]] && uninstall=y
for arg in "$@"; do
  case "${arg^^}" in
    /UNINSTALL) uninstall=y ;;
    /REMOVEDATA) remove_data=y ;;
    /SILENT | /VERYSILENT) silent=y ;;
    /LOG=*) log_path="${arg:5}" ;;
    /CLOSEAPPLICATIONS) close_apps=y ;;
    /RESTARTAPPLICATIONS) restart_apps=y ;;
    /AUTOSTART=YES) autostart_choice=yes ;;
    /AUTOSTART=NO) autostart_choice=no ;;
    # Message boxes and a cancel button do not exist here; the switches are
    # accepted so the updater's command line means the same on both systems.
    /SUPPRESSMSGBOXES | /NOCANCEL) ;;
    *) ;;
  esac
done

if [[ -n "$log_path" ]]; then
  : >>"$log_path" 2>/dev/null || log_path=
fi

if [[ "$uninstall" == y ]]; then
  VERSION="$(cat "$INSTALL_DIR/VERSION" 2>/dev/null)"
  ACTION=Uninstallation
else
  VERSION="$(cat ./VERSION)"
  ACTION=Installation
fi

# The program's updater says which process started this update and how it
# was started: the dashboard quits that program at once, often before this
# script looks for running copies, and it is still to be started again.
# Not passed on to the programs started here.
caller_pid="${VANDRO_UPDATE_FROM_PID:-}"
caller_cwd="${VANDRO_UPDATE_FROM_CWD:-}"
caller_args="${VANDRO_UPDATE_FROM_ARGS:-}"
unset VANDRO_UPDATE_FROM_PID VANDRO_UPDATE_FROM_CWD VANDRO_UPDATE_FROM_ARGS

log() {
  local line
  line="$(date '+%Y-%m-%d %H:%M:%S')   $*"
  [[ -n "$log_path" ]] && printf '%s\n' "$line" >>"$log_path"
  [[ "$silent" == y ]] || printf '%s\n' "$*"
  return 0
}

fail() {
  log "Error: $*"
  log "$ACTION aborted; nothing else was changed."
  exit 1
}

if [[ "$uninstall" == y ]]; then
  log "Removal of $TITLE $VERSION started."
else
  log "Setup of $TITLE $VERSION started."
fi
log "Command line: $*"
log "Install folder: $INSTALL_DIR"

# The processes running the installed executable; after an earlier update
# the kernel names a replaced file "<path> (deleted)". One find over /proc:
# a readlink per process took seconds on a busy machine.
running_pids() {
  local pattern
  pattern="$(printf '%s' "$INSTALL_DIR/$EXE" | sed 's/[][*?\\]/\\&/g')"
  find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$pattern" -o -lname "$pattern (deleted)" \) \
    2>/dev/null | cut -d/ -f3 | grep -vx "$$"
}

# A process's command line as closed_cmdlines holds it.
encoded_cmdline() {
  tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | base64 -w0
}

# The settings file of a running program: the one its command line names,
# else the one beside the executable.
config_of() {
  local pid="$1" want=n arg
  local -a args=()
  mapfile -d '' -t args <"/proc/$pid/cmdline" 2>/dev/null
  for arg in "${args[@]}"; do
    if [[ "$want" == y ]]; then
      [[ "$arg" == /* ]] || arg="$(readlink "/proc/$pid/cwd")/$arg"
      echo "$arg"
      return
    fi
    case "$arg" in
      -config | --config) want=y ;;
      -config=* | --config=*) echo "${arg#*=}"; return ;;
    esac
  done
  echo "$INSTALL_DIR/config.json"
}

# The dashboard address from a settings file, default when there is none.
dashboard_addr() {
  local config="$1" addr=
  if [[ -f "$config" ]]; then
    addr="$(tr -d '\n' <"$config" |
      sed -n 's/.*"dashboardAddr"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')"
  fi
  echo "${addr:-127.0.0.1:8088}"
}

# Asks the program to quit through its own dashboard API. The dashboard
# only answers loopback requests whose Host names the loopback.
request_quit() {
  local addr host port connect_host host_header status
  addr="$(dashboard_addr "$(config_of "$1")")"
  port="${addr##*:}"
  host="${addr%:*}"
  case "$host" in
    "[::1]" | "::1") connect_host="::1"; host_header="[::1]:$port" ;;
    localhost) connect_host="127.0.0.1"; host_header="localhost:$port" ;;
    *) connect_host="127.0.0.1"; host_header="127.0.0.1:$port" ;;
  esac
  log "Asking the running program to quit: POST http://$host_header/api/quit"
  if ! exec 3<>"/dev/tcp/$connect_host/$port" 2>/dev/null; then
    log "The dashboard at $connect_host:$port does not answer."
    return 1
  fi
  printf 'POST /api/quit HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' \
    "$host_header" >&3
  # A program that hangs still has its socket accepted by the kernel; its
  # silence must not hold the installer.
  status=
  read -r -t 10 status <&3
  status="${status%$'\r'}"
  exec 3<&-
  log "Dashboard answered: ${status:-nothing}"
  [[ "$status" == *" 204"* ]]
}

wait_gone() {
  local pid="$1" tenths="$2"
  while ((tenths-- > 0)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}

# Filled with the command line and folder of each program that was closed,
# so that it can be started again the same way.
declare -a closed_cmdlines=()
declare -a closed_cwds=()
declare -a closed_pids=()

close_applications() {
  local pids pid
  pids="$(running_pids)"
  if [[ -z "$pids" ]]; then
    log "The program is not running."
    return 0
  fi
  for pid in $pids; do
    closed_pids+=("$pid")
    closed_cmdlines+=("$(encoded_cmdline "$pid")")
    closed_cwds+=("$(readlink "/proc/$pid/cwd" 2>/dev/null)")
  done
  for pid in $pids; do
    request_quit "$pid" || log "Process $pid could not be asked to quit."
  done
  for pid in $pids; do
    if wait_gone "$pid" "$QUIT_GRACE_TENTHS"; then
      log "Process $pid has quit."
      continue
    fi
    log "Process $pid did not quit; stopping it."
    kill -TERM "$pid" 2>/dev/null
    if ! wait_gone "$pid" "$TERM_GRACE_TENTHS"; then
      log "Process $pid ignored the stop request; killing it."
      kill -KILL "$pid" 2>/dev/null
      wait_gone "$pid" "$TERM_GRACE_TENTHS" || fail "process $pid could not be stopped"
    fi
    log "Process $pid stopped."
  done
}

desktop_entry() {
  cat <<EOF
[Desktop Entry]
Type=Application
Name=$TITLE
Exec="$INSTALL_DIR/$EXE"
Path=$INSTALL_DIR
Terminal=false
Categories=Network;
EOF
}

has_desktop() {
  [[ -n "${XDG_CURRENT_DESKTOP:-}${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]
}

write_autostart() {
  if has_desktop; then
    mkdir -p "$(dirname "$AUTOSTART_FILE")" &&
      { desktop_entry; echo "X-GNOME-Autostart-enabled=true"; } >"$AUTOSTART_FILE" ||
      fail "cannot write $AUTOSTART_FILE"
    log "Start at log-in: $AUTOSTART_FILE"
    return
  fi
  mkdir -p "$(dirname "$UNIT_FILE")" && cat >"$UNIT_FILE" <<EOF || fail "cannot write $UNIT_FILE"
[Unit]
Description=$TITLE

[Service]
WorkingDirectory=$INSTALL_DIR
ExecStart="$INSTALL_DIR/$EXE"
Restart=on-failure

[Install]
WantedBy=default.target
EOF
  log "Start at log-in: $UNIT_FILE"
  if command -v systemctl >/dev/null &&
    systemctl --user enable "$SLUG.service" >/dev/null 2>&1; then
    log "Enabled the user unit $SLUG.service."
  else
    log "Could not enable $SLUG.service now; run: systemctl --user enable $SLUG.service"
  fi
}

remove_autostart() {
  if [[ -f "$UNIT_FILE" ]] && command -v systemctl >/dev/null; then
    systemctl --user disable "$SLUG.service" >/dev/null 2>&1
  fi
  rm -f "$AUTOSTART_FILE" "$UNIT_FILE"
}

autostart_present() { [[ -f "$AUTOSTART_FILE" || -f "$UNIT_FILE" ]]; }

# Interactive questions need someone at a terminal; without one, and with
# /SILENT, each takes its default.
ask() {
  local question="$1" default="$2" answer
  if [[ "$silent" == y || ! -t 0 ]]; then
    [[ "$default" == y ]]
    return
  fi
  read -r -p "$question [y/n] (default $default) " answer
  [[ "${answer:-$default}" == [yY]* ]]
}

uninstall_program() {
  if [[ ! -e "$INSTALL_DIR/$EXE" ]]; then
    log "$TITLE is not installed in $INSTALL_DIR."
  fi
  if [[ "$silent" == n && -t 0 ]] && ! ask "Remove $TITLE from $INSTALL_DIR?" n; then
    log "Nothing removed."
    exit 0
  fi
  close_applications
  remove_autostart
  rm -f "$DESKTOP_FILE" "$INSTALL_DIR/$EXE" "$INSTALL_DIR/.$EXE.new" "$INSTALL_DIR/VERSION" ||
    fail "cannot remove the program's files"
  log "Removed the program and its menu entry."
  local data="$INSTALL_DIR/config.json $INSTALL_DIR/data"
  if [[ -e "$INSTALL_DIR/config.json" || -e "$INSTALL_DIR/data" ]]; then
    if [[ "$remove_data" == y ]] ||
      ask "Also remove the settings and data (client history, certificate, ACME account) in $INSTALL_DIR?" n; then
      rm -rf "$INSTALL_DIR/config.json" "$INSTALL_DIR/data" || fail "cannot remove $data"
      log "Removed the settings and data."
    else
      log "Kept the settings and data: $data"
    fi
  fi
  rm -f "$INSTALL_DIR/uninstall.sh"
  rmdir "$INSTALL_DIR" 2>/dev/null && log "Removed $INSTALL_DIR."
  log "Removal of $TITLE $VERSION finished."
  exit 0
}

[[ "$uninstall" == y ]] && uninstall_program

if [[ "$close_apps" == y ]]; then
  close_applications
elif [[ -n "$(running_pids)" ]]; then
  log "The program is running; its new version takes effect at its next start."
fi

mkdir -p "$INSTALL_DIR" || fail "cannot create $INSTALL_DIR"
chmod 0700 "$INSTALL_DIR"
# A rename keeps the old file whole for a program that still runs it, and
# never leaves a half-copied executable behind. Settings and data beside the
# executable are not part of the archive and stay as they are.
cp ./"$EXE" "$INSTALL_DIR/.$EXE.new" || fail "cannot copy $EXE"
chmod 0755 "$INSTALL_DIR/.$EXE.new"
mv -f "$INSTALL_DIR/.$EXE.new" "$INSTALL_DIR/$EXE" || fail "cannot replace $EXE"
log "Installed: $INSTALL_DIR/$EXE"
printf '%s\n' "$VERSION" >"$INSTALL_DIR/VERSION"
cp "$0" "$INSTALL_DIR/.uninstall.sh.new" && chmod 0755 "$INSTALL_DIR/.uninstall.sh.new" &&
  mv -f "$INSTALL_DIR/.uninstall.sh.new" "$INSTALL_DIR/uninstall.sh" ||
  fail "cannot write $INSTALL_DIR/uninstall.sh"
log "Uninstaller: $INSTALL_DIR/uninstall.sh"

mkdir -p "$(dirname "$DESKTOP_FILE")" && desktop_entry >"$DESKTOP_FILE" ||
  fail "cannot write $DESKTOP_FILE"
log "Menu entry: $DESKTOP_FILE"

if [[ -z "$autostart_choice" && "$silent" == n && -t 0 ]]; then
  default=n
  autostart_present && default=y
  read -r -p "Start $TITLE at log-in? [y/n] (default $default) " answer
  case "${answer:-$default}" in
    [yY]*) autostart_choice=yes ;;
    *) autostart_choice=no ;;
  esac
fi
case "$autostart_choice" in
  yes) write_autostart ;;
  no) remove_autostart; log "Start at log-in: off" ;;
  *) log "Start at log-in kept as it was: $(autostart_present && echo on || echo off)" ;;
esac

restart_one() {
  local cwd="$1" encoded="$2"
  local -a args=()
  mapfile -t args < <(base64 -d <<<"$encoded")
  # The old command line named the executable by the path it was started
  # with; the new one is the installed file.
  args[0]="$INSTALL_DIR/$EXE"
  [[ -d "$cwd" ]] || cwd="$INSTALL_DIR"
  (cd "$cwd" && setsid "${args[@]}" </dev/null >/dev/null 2>&1 &)
  log "Started: ${args[*]}"
}

# The program that started the update, if it has gone by itself rather
# than being closed here. One that still runs the same command line (a copy
# outside the install folder, which nothing here closes) is not doubled.
caller_gone_by_itself() {
  [[ -n "$caller_pid" && -n "$caller_args" ]] || return 1
  local pid
  for pid in "${closed_pids[@]}"; do [[ "$pid" == "$caller_pid" ]] && return 1; done
  ! [[ -e "/proc/$caller_pid" && "$(encoded_cmdline "$caller_pid")" == "$caller_args" ]]
}

if [[ "$restart_apps" == y ]] && caller_gone_by_itself; then
  log "Process $caller_pid, which started this update, has quit by itself."
  closed_cmdlines+=("$caller_args")
  closed_cwds+=("$caller_cwd")
fi

if [[ "$restart_apps" == y ]]; then
  if ((${#closed_cmdlines[@]} == 0)); then
    log "No program was closed, so none is restarted."
  fi
  for i in "${!closed_cmdlines[@]}"; do
    restart_one "${closed_cwds[$i]}" "${closed_cmdlines[$i]}"
  done
fi

log "Setup of $TITLE $VERSION finished."
exit 0
