#!/usr/bin/env bash
# Builds the Linux installer, a self-extracting archive of
# packaging/linux/install.sh and the program, and the manifest a release
# publishes beside it.
#   scripts/make-linux-installer.sh VERSION BUILD_DIR OUT_DIR [URL_BASE]
# (arguments as described in release-common.sh)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/release-common.sh"
release_arguments "https://example.invalid/apps/$SLUG/linux" "$@"

exe="$(built_program oradesk)"
command -v makeself >/dev/null || { echo "makeself is not installed" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
# Symbols are of no use to users and would make every download several
# times larger.
if command -v strip >/dev/null; then
  strip --strip-unneeded -o "$stage/oradesk" "$exe"
else
  cp "$exe" "$stage/oradesk"
fi
cp "$here/packaging/linux/install.sh" "$stage/install.sh"
chmod 0755 "$stage/oradesk" "$stage/install.sh"
printf '%s\n' "$version" >"$stage/VERSION"

name="$SLUG-setup-$version.run"
installer="$out_dir/$name"
# --nox11: never open a terminal window for a silent update started by the
# program.
makeself --quiet --nox11 --tar-quietly "$stage" "$installer" \
  "Nimbrel服务端 $version" ./install.sh >/dev/null

publish_manifest "$installer"
