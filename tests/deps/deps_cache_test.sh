#!/usr/bin/env bash
# The dependency cache of scripts/build-deps.sh with a stand-in target whose
# recipes only write marker files and record that they ran:
#   deps_cache_test.sh REPO_DIR
# Each change to what decides a package's result must rebuild exactly that
# package and the ones after it; everything before comes from the cache.
set -uo pipefail

repo="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ORADESK_DEPS_CACHE="$work/cache"
state="$work/state"
runs="$work/runs"
mkdir -p "$state"

failures=0
check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# The stand-in target, loaded after the script; the apt side is replaced by
# versions kept in files.
cat >"$work/recipes.sh" <<'EOF'
packages_fake=(alpha beta gamma)
env_fake() { export FAKE_CFLAGS="-O2"; }
key_inputs_fake() { echo "fake compiler 1"; }
setup_apt() { :; }
source_version() { cat "$STATE/version-$1" 2>/dev/null || echo 1.0; }
fetch_source() { rm -rf "$3"; mkdir -p "$3"; }
build_fake_alpha() {
  echo alpha >>"$RUNS"
  mkdir -p "$PREFIX/lib/pkgconfig"
  printf 'prefix=%s\nLibs: -L%s/lib -lalpha\n' "$PREFIX" "$PREFIX" >"$PREFIX/lib/pkgconfig/alpha.pc"
  echo alpha >"$PREFIX/lib/alpha.txt"
}
build_fake_beta() {
  echo beta >>"$RUNS"
  if [[ -f "$STATE/beta-fails" ]]; then echo "beta: broken on purpose"; return 1; fi
  echo "beta-v1" >"$PREFIX/lib/beta.txt"
}
inputs_fake_beta() { cat "$STATE/beta.patch" 2>/dev/null || true; }
build_fake_gamma() {
  echo gamma >>"$RUNS"
  echo gamma >"$PREFIX/lib/gamma.txt"
}
finish_fake() { echo finished-1 >"$PREFIX/finished.txt"; }
EOF

# Runs the script for the stand-in target; its output is in $work/out.
deps() {
  (
    export STATE="$state" RUNS="$runs"
    source "$repo/scripts/build-deps.sh"
    source "$work/recipes.sh"
    parse_args --target fake "$@"
    main
  ) >"$work/out" 2>&1
}

ran() { [[ "$(tr '\n' ' ' 2>/dev/null <"$runs" | sed 's/ $//')" == "$1" ]]; }
layer_count() { [[ $(find "$ORADESK_DEPS_CACHE/layers/fake" -name '*.tar' | wc -l) == "$1" ]]; }

# A finished prefix behind the link, with every package's files, carrying
# the key --print-key reports and nothing pointing into the work folder.
finished_prefix_is_whole() {
  local prefix key
  deps --print-prefix || return 1
  prefix="$(cat "$work/out")"
  deps --print-key || return 1
  key="$(cat "$work/out")"
  [[ "$prefix" == "$ORADESK_DEPS_CACHE/fake-$key" && -f "$prefix/.complete" ]] &&
    [[ -f "$prefix/lib/alpha.txt" && -f "$prefix/lib/beta.txt" && -f "$prefix/lib/gamma.txt" ]] &&
    [[ -f "$prefix/finished.txt" ]] &&
    ! grep -rq "$ORADESK_DEPS_CACHE/.work" "$prefix" &&
    [[ ! -e "$ORADESK_DEPS_CACHE/.work-fake" ]]
}

# change | packages expected to build after it
steps=(
  ":|alpha beta gamma"
  ":|"
  "sed -i 's/^  echo \"beta-v1\"/  # the same build\n  echo \"beta-v1\"/' $work/recipes.sh|"
  "sed -i 's/beta-v1/beta-v2/' $work/recipes.sh|beta gamma"
  "echo 2.0 >$state/version-gamma|gamma"
  "echo 'a fix' >$state/beta.patch|beta gamma"
  "sed -i 's/-O2/-O3/' $work/recipes.sh|alpha beta gamma"
  "sed -i 's/fake compiler 1/fake compiler 2/' $work/recipes.sh|alpha beta gamma"
  "sed -i 's/finished-1/finished-2/' $work/recipes.sh|"
)
for step in "${steps[@]}"; do
  change="${step%%|*}"
  expected="${step#*|}"
  eval "$change"
  rm -f "$runs"
  if ! deps; then
    echo "FAIL: after '$change' the build failed:"
    cat "$work/out"
    failures=$((failures + 1))
    continue
  fi
  check "after '$change' the build runs '$expected'" ran "$expected"
  check "after '$change' the prefix is whole" finished_prefix_is_whole
  check "after '$change' only the current chain's layers are kept" layer_count 3
done

deps --print-prefix
check "a changed finishing step gives a new prefix without rebuilding" \
  grep -q finished-2 "$(cat "$work/out")/finished.txt"

# A failing package stops the build with its name and log; the last finished
# prefix stays in place, and the next build starts after the last package
# that was finished.
before="$(readlink -f "$ORADESK_DEPS_CACHE/fake")"
echo 3.0 >"$state/version-beta"
touch "$state/beta-fails"
rm -f "$runs"
deps
check "a failing package fails the build" test $? -ne 0
check "the failure names the package" grep -q "FAILED: beta 3.0" "$work/out"
check "the failure shows the end of its log" grep -q "broken on purpose" "$work/out"
check "the finished prefix stays in place" test "$(readlink -f "$ORADESK_DEPS_CACHE/fake")" == "$before"
check "the finished prefix stays whole" test -f "$before/.complete"
rm -f "$state/beta-fails" "$runs"
check "the retry succeeds" deps
check "the retry starts at the failed package" ran "beta gamma"
check "the retry's prefix is whole" finished_prefix_is_whole

# A script that no longer knows a package's recipe says so instead of
# hashing an empty text.
sed -i 's/^build_fake_gamma()/build_fake_gamma_old()/' "$work/recipes.sh"
deps --print-key
check "a missing recipe is an error" test $? -ne 0
check "the error names the recipe" grep -q "no recipe build_fake_gamma" "$work/out"

((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
