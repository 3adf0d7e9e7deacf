# Sourced by the installer scripts (make-linux-installer.sh,
# make-windows-installer.sh), which take the same arguments:
#   VERSION BUILD_DIR OUT_DIR [URL_BASE]
# BUILD_DIR holds the built program (src/desktop/<name> under it, or the
# file itself). URL_BASE is where the installer will be downloaded from; the
# manifest's "url" is URL_BASE/<installer name>. Release notes are read from
# the NOTES environment variable.

SLUG=vandro-server
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# release_arguments DEFAULT_URL_BASE "$@": sets version, build_dir, out_dir
# and url_base, and creates out_dir.
release_arguments() {
  local default_url="$1"
  shift
  if (($# < 3)); then
    echo "usage: $0 VERSION BUILD_DIR OUT_DIR [URL_BASE]" >&2
    exit 2
  fi
  version="$1"
  build_dir="$2"
  out_dir="$3"
  url_base="${4:-$default_url}"
  mkdir -p "$out_dir"
}

# The built program named $1 in build_dir.
built_program() {
  local candidate
  for candidate in "$build_dir/src/desktop/$1" "$build_dir/$1"; do
    [[ -f "$candidate" ]] && { echo "$candidate"; return; }
  done
  echo "no $1 in $build_dir" >&2
  exit 1
}

# Writes out_dir/latest.json for the installer $1 and names both files.
publish_manifest() {
  local installer="$1"
  python3 - "$out_dir/latest.json" "$version" "$installer" "$url_base/$(basename "$installer")" <<'PY'
import hashlib, json, os, sys
out, version, installer, url = sys.argv[1:]
data = open(installer, "rb").read()
with open(out, "w", encoding="utf-8") as f:
    json.dump({"version": version, "notes": os.environ.get("NOTES", ""), "size": len(data), "url": url,
               "sha256": hashlib.sha256(data).hexdigest()}, f, ensure_ascii=False, indent=2)
PY
  echo "$installer"
  echo "$out_dir/latest.json"
}
