#!/usr/bin/env bash
# Builds the Windows installer with NSIS and the manifest a release
# publishes beside it.
#   scripts/make-windows-installer.sh VERSION BUILD_DIR OUT_DIR [URL_BASE]
# BUILD_DIR holds the built oradesk.exe (src/desktop/oradesk.exe under it,
# or oradesk.exe itself). URL_BASE is where the installer will be
# downloaded from; the manifest's "url" is URL_BASE/<installer name>.
# Release notes are read from the NOTES environment variable.
set -euo pipefail

SLUG=vandro-server
if (($# < 3)); then
  echo "usage: $0 VERSION BUILD_DIR OUT_DIR [URL_BASE]" >&2
  exit 2
fi
version="$1"
build_dir="$2"
out_dir="$3"
url_base="${4:-https://example.invalid/apps/$SLUG}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

exe="$build_dir/src/desktop/oradesk.exe"
[[ -f "$exe" ]] || exe="$build_dir/oradesk.exe"
[[ -f "$exe" ]] || { echo "no oradesk.exe in $build_dir" >&2; exit 1; }
command -v makensis >/dev/null || { echo "makensis is not installed (Debian package nsis)" >&2; exit 1; }

mkdir -p "$out_dir"
name="$SLUG-setup-$version.exe"
installer="$(cd "$out_dir" && pwd)/$name"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$(realpath "$exe")" \
  -DOUTFILE="$installer" "$here/packaging/windows/installer.nsi" >&2
"$here/scripts/write-release-manifest.py" "$out_dir/latest.json" "$version" "$installer" \
  "$url_base/$name"
echo "$installer"
echo "$out_dir/latest.json"
