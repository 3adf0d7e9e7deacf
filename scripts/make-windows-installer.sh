#!/usr/bin/env bash
# Builds the Windows installer with NSIS (packaging/windows/installer.nsi)
# and the manifest a release publishes beside it.
#   scripts/make-windows-installer.sh VERSION BUILD_DIR OUT_DIR [URL_BASE]
# (arguments as described in release-common.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/release-common.sh"
release_arguments "https://example.invalid/apps/$SLUG" "$@"

exe="$(built_program oradesk.exe)"
command -v makensis >/dev/null || { echo "makensis is not installed (Debian package nsis)" >&2; exit 1; }
installer="$(cd "$out_dir" && pwd)/$SLUG-setup-$version.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DEXE="$(realpath "$exe")" \
  -DOUTFILE="$installer" "$here/packaging/windows/installer.nsi" >&2
publish_manifest "$installer"
