#!/usr/bin/env bash
# Builds the Linux installer, a self-extracting archive, and the manifest a
# release publishes beside it.
#   scripts/make-linux-installer.sh VERSION BUILD_DIR OUT_DIR [URL_BASE]
# BUILD_DIR holds the built executable (src/desktop/oradesk under it, or
# oradesk itself). URL_BASE is where the installer will be downloaded from;
# the manifest's "url" is URL_BASE/<installer name>. Release notes are read
# from the NOTES environment variable.
set -euo pipefail

SLUG=vandro-server
if (($# < 3)); then
  echo "usage: $0 VERSION BUILD_DIR OUT_DIR [URL_BASE]" >&2
  exit 2
fi
version="$1"
build_dir="$2"
out_dir="$3"
url_base="${4:-https://example.invalid/apps/$SLUG/linux}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

exe="$build_dir/src/desktop/oradesk"
[[ -x "$exe" ]] || exe="$build_dir/oradesk"
[[ -x "$exe" ]] || { echo "no oradesk executable in $build_dir" >&2; exit 1; }
command -v makeself >/dev/null || { echo "makeself is not installed" >&2; exit 1; }

mkdir -p "$out_dir"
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

"$here/scripts/write-release-manifest.py" "$out_dir/latest.json" "$version" "$installer" \
  "$url_base/$name"
echo "$installer"
echo "$out_dir/latest.json"
