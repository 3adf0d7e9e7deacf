#!/usr/bin/env bash
# Each Windows program given imports only DLLs every Windows 10 has: the
# program is copied alone, so a MinGW runtime DLL (libstdc++, winpthread,
# libgcc) or a dependency's DLL would stop it from starting.
set -euo pipefail
system_dlls=(advapi32 bcrypt comctl32 crypt32 gdi32 iphlpapi kernel32 msvcrt ncrypt ole32 oleaut32
  secur32 shell32 shlwapi user32 userenv uxtheme version winmm ws2_32)
is_system_dll() {
  local name="${1,,}" known
  [[ "$name" == api-ms-win-*.dll ]] && return 0
  for known in "${system_dlls[@]}"; do [[ "$name" == "$known.dll" ]] && return 0; done
  return 1
}
status=0
for program in "$@"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')"
  [[ -n "$dlls" ]] || { echo "FAIL: $program: no imports read" >&2; status=1; continue; }
  while read -r dll; do
    if ! is_system_dll "$dll"; then
      echo "FAIL: $program imports $dll, which Windows does not ship" >&2
      status=1
    fi
  done <<<"$dlls"
  echo "$program: $(echo $dlls)"
done
exit "$status"
