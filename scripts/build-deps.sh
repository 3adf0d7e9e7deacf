#!/usr/bin/env bash
# Builds third-party libraries from Debian's source packages (Debian's patches
# and security fixes applied) into a cache folder outside the source tree.
#
#   scripts/build-deps.sh [--target windows|linux] [--print-prefix | --print-key]
#
# --target windows  static libraries for x86_64-w64-mingw32 (the default)
# --target linux    ngtcp2 with our fixed-rate patch and nghttp3, static and
#                   without their object pools, for this machine
# --print-prefix    print the finished prefix and exit; fails if not built
# --print-key       print the cache key (for CI caches) and exit
#
# Cache: $ORADESK_DEPS_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/oradesk-deps.
# Keys form a chain, one link per package in list order: a package's key
# hashes the key before it, its source version and the text of its recipe
# (plus the output of an optional inputs_<target>_<package>, for files the
# recipe reads); the chain starts from the target's key inputs (compiler,
# copied header packages, toolchain) and the env and shared helper functions.
# After each package the prefix is kept as <cache>/layers/<target>/<key>.tar,
# so editing one recipe rebuilds that package and the ones after it, and an
# interrupted build resumes after the last finished package. A finished
# prefix lands in <cache>/<target>-<key> (built in <cache>/.work-<target>,
# moved into place only when complete) and <cache>/<target> links to it.
#
# Sources come through a private apt configuration: deb-src lines derived at
# run time from the machine's own apt sources, with private lists and archive
# folders, so the machine's apt configuration is never touched.
#
# Adding a target: a packages_<target> list, an env_<target> function, a
# key_inputs_<target> function, build_<target>_<package> functions and a
# finish_<target> function; fetching, keying, caching, logging and the switch
# into place are shared.
set -euo pipefail

SCRIPT_PATH="$(readlink -f "${BASH_SOURCE[0]}")"
REPO_DIR="$(dirname "$(dirname "$SCRIPT_PATH")")"
TARGET=windows
PRINT_PREFIX=0
PRINT_KEY=0

parse_args() {
  while (($#)); do
    case "$1" in
      --target) TARGET="$2"; shift 2 ;;
      --target=*) TARGET="${1#--target=}"; shift ;;
      --print-prefix) PRINT_PREFIX=1; shift ;;
      --print-key) PRINT_KEY=1; shift ;;
      -h|--help) sed -n '2,/^set -euo/p' "$SCRIPT_PATH" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "build-deps: unknown argument $1" >&2; exit 2 ;;
    esac
  done
}

log() { echo "build-deps: $*" >&2; }
die() { log "$*"; exit 1; }

# ---------------------------------------------------------------- targets
packages_windows=(gmp nettle libtasn1-6 gnutls28 nghttp3 ngtcp2 c-ares curl cpp-httplib qrencode miniupnpc)
HOST=x86_64-w64-mingw32

env_windows() {
  local p="$1"
  export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib
  export NM=$HOST-nm STRIP=$HOST-strip WINDRES=$HOST-windres RC=$HOST-windres
  export CFLAGS="-O2 -g0" CXXFLAGS="-O2 -g0"
  export CPPFLAGS="-I$p/include -D_WIN32_WINNT=0x0A00"
  export LDFLAGS="-L$p/lib"
  export PKG_CONFIG_LIBDIR="$p/lib/pkgconfig" PKG_CONFIG_PATH=""
  AUTOCONF_ARGS=(--host=$HOST --build="$(gcc -dumpmachine)" --prefix="$p"
    --enable-static --disable-shared)
  CMAKE_ARGS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO_DIR/cmake/mingw-w64.cmake"
    -DORADESK_DEPS_PREFIX="$p" -DCMAKE_INSTALL_PREFIX="$p" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS="$CPPFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS")
}

# What besides the source packages decides the result.
key_inputs_windows() {
  $HOST-gcc-posix -dumpfullversion
  dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev libasio-dev nlohmann-json3-dev
  cat "$REPO_DIR/cmake/mingw-w64.cmake"
}

build_windows_gmp() {
  autoreconf -fi
  ./configure "${AUTOCONF_ARGS[@]}" --disable-cxx
  make -j"$JOBS"
  make install
}

build_windows_nettle() {
  ./configure "${AUTOCONF_ARGS[@]}" --disable-documentation --disable-openssl --enable-fat \
    --with-include-path="$PREFIX/include" --with-lib-path="$PREFIX/lib"
  make -j"$JOBS" all-here
  make install-here
}

build_windows_libtasn1-6() {
  ./configure "${AUTOCONF_ARGS[@]}" --disable-doc --disable-gtk-doc --disable-valgrind-tests
  make -j"$JOBS" -C lib
  make -C lib install
}

build_windows_gnutls28() {
  # Regenerated the way Debian's rules do it: its gettext is newer than the
  # one the shipped m4 files expect, and there is no gtk-doc.
  grep -rl gettext-0.20 m4/ | xargs -r rm -f
  GTKDOCIZE=echo autoreconf -fi
  # A multi-word GMP_LIBS breaks an unquoted test in configure; -L is in LDFLAGS.
  GMP_LIBS=-lgmp ./configure "${AUTOCONF_ARGS[@]}" --disable-gcc-warnings \
    --without-p11-kit --without-idn --without-tpm --without-tpm2 \
    --with-included-unistring --without-zlib --without-brotli --without-zstd \
    --disable-tools --disable-tests --disable-doc --disable-manpages --disable-nls \
    --disable-guile --disable-cxx --disable-libdane
  make -j"$JOBS"
  make install
  # The header marks its data symbols as DLL imports on every Windows build,
  # which a static link cannot resolve.
  sed -i 's|^# define _SYM_EXPORT __declspec(dllimport)$|# define _SYM_EXPORT|' \
    "$PREFIX/include/gnutls/gnutls.h"
  grep -q '__declspec(dllimport)' "$PREFIX/include/gnutls/gnutls.h" &&
    { echo "gnutls.h still declares DLL imports"; return 1; }
  return 0
}

build_windows_nghttp3() {
  cmake -S . -B _build "${CMAKE_ARGS[@]}" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  cmake --build _build -j"$JOBS"
  cmake --install _build
  static_pc_fix libnghttp3 NGHTTP3_STATICLIB
}

build_windows_ngtcp2() {
  ngtcp2_patched_build "${CMAKE_ARGS[@]}"
  static_pc_fix libngtcp2 NGTCP2_STATICLIB
  static_pc_fix libngtcp2_crypto_gnutls NGTCP2_STATICLIB
  local pc="$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
  grep -q '^Requires.private:' "$pc" || echo 'Requires.private: libngtcp2 gnutls' >>"$pc"
}
inputs_windows_ngtcp2() { ngtcp2_recipe_inputs; }

build_windows_c-ares() {
  # Debian's CVE-2023-31130 fix uses glibc's INADDRSZ; NS_INADDRSZ is the
  # portable name from c-ares' own nameser header.
  grep -rlw INADDRSZ src | xargs -r sed -i -E 's/(^|[^_A-Z])INADDRSZ/\1NS_INADDRSZ/g'
  cmake -S . -B _build "${CMAKE_ARGS[@]}" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_STATIC_PIC=OFF
  cmake --build _build -j"$JOBS"
  cmake --install _build
  static_pc_fix libcares CARES_STATICLIB
}

build_windows_curl() {
  # Debian renames the library for its GnuTLS flavour; undo it as its rules do.
  local patch
  for patch in 99_nss.patch 90_gnutls.patch; do
    [[ -f debian/patches/$patch ]] && patch -R -p1 <debian/patches/$patch
  done
  autoreconf -fi
  # configure's link tests against a static GnuTLS need its dependencies.
  LIBS="$(pkg-config --static --libs-only-l gnutls)" ./configure "${AUTOCONF_ARGS[@]}" \
    --with-gnutls="$PREFIX" --without-openssl --with-zlib \
    --without-ca-bundle --without-ca-path --with-ca-fallback \
    --enable-threaded-resolver --enable-ipv6 \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-librtmp \
    --without-libssh2 --without-libssh --without-libgsasl
  make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_windows_cpp-httplib() {
  # Debian's binary package carries only declarations; the Windows build
  # compiles the whole header itself.
  install -D -m 644 httplib.h "$PREFIX/include/httplib.h"
}

# The mirror this was built against lists qrencode 4.1.1-1 but answers 404 for
# its debian.tar.xz (the .dsc and the upstream tarball download). That Debian
# revision carries packaging files only, no patches to the library, so the
# upstream tarball is the same source; it is used only after its SHA-256
# matches the one the .dsc names, which apt checked against the signed index.
source_windows_qrencode() {
  local version="$1" dest="$2"
  local dl="$CACHE_ROOT/downloads/qrencode_$version"
  if (fetch_source qrencode "$version" "$dest") 2>/dev/null; then return 0; fi
  local dsc orig want
  dsc="$(ls "$dl"/*.dsc 2>/dev/null | head -n 1)"
  orig="$(ls "$dl"/*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)"
  [[ -f "$dsc" && -f "$orig" ]] || die "could not download the source of qrencode $version"
  want="$(awk -v f="$(basename "$orig")" '/^Checksums-Sha256:/ {s=1; next} /^[^ ]/ {s=0}
    s && $3 == f {print $1}' "$dsc")"
  [[ -n "$want" && "$(sha256sum <"$orig" | cut -d' ' -f1)" == "$want" ]] ||
    die "qrencode's upstream tarball does not match its .dsc"
  log "qrencode: debian.tar.xz missing on the mirror; building the checked upstream tarball"
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xf "$orig" -C "$dest" --strip-components=1
}

build_windows_qrencode() {
  # The library only: the command-line tool would need libpng.
  ./configure "${AUTOCONF_ARGS[@]}" --without-tools
  make -j"$JOBS"
  make install
}

build_windows_miniupnpc() {
  # The library only; the samples and tests would need a shell of their own.
  cmake -S . -B _build "${CMAKE_ARGS[@]}" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF \
    -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF
  cmake --build _build -j"$JOBS"
  cmake --install _build
  # Older releases install no pkg-config file; the build looks for one.
  local pc="$PREFIX/lib/pkgconfig/miniupnpc.pc"
  if [[ ! -f "$pc" ]]; then
    mkdir -p "$PREFIX/lib/pkgconfig"
    printf '%s\n' "prefix=$PREFIX" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
      'Name: miniupnpc' 'Description: UPnP IGD client' "Version: 0" \
      'Libs: -L${libdir} -lminiupnpc' 'Libs.private: -lws2_32 -liphlpapi' \
      'Cflags: -I${includedir}' >"$pc"
  fi
  static_pc_fix miniupnpc MINIUPNP_STATICLIB
}

# Header-only libraries from the machine's packages, copied so that the cross
# compiler never searches /usr/include.
finish_windows() {
  cp -r /usr/include/asio /usr/include/asio.hpp "$PREFIX/include/"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  mkdir -p "$PREFIX/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
  local zlib_version
  zlib_version="$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  # zlib itself stays in mingw's root; this lets pkg-config name it.
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
Name: zlib
Description: zlib from libz-mingw-w64-dev
Version: ${zlib_version%%+*}
Libs: -lz
Cflags:
EOF
  $HOST-strip --strip-debug "$PREFIX"/lib/*.a
}

# ------------------------------------------------------------ linux target
# ngtcp2 (the program needs it with our fixed-rate patch) and nghttp3, both
# without their object pools; everything else comes from the machine's
# packages.
packages_linux=(ngtcp2 nghttp3)

env_linux() {
  local p="$1"
  export CC=gcc CXX=g++ CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="" LDFLAGS=""
  unset PKG_CONFIG_LIBDIR
  export PKG_CONFIG_PATH=""
  # Position-independent, so the archives fit into executables and shared
  # objects (sanitizer and fuzzing builds) alike.
  CMAKE_ARGS=(-G Ninja -DCMAKE_INSTALL_PREFIX="$p" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
}

key_inputs_linux() {
  gcc -dumpfullversion
  dpkg-query -W -f='${Package} ${Version}\n' libgnutls28-dev
}

# Both libraries are built without their object pools (NOMEMPOOL). They carve
# per-connection objects from pool blocks of 8 to 64 objects; an idle
# connection uses one or two of most pools, yet every block it touches stays
# resident. Single allocations cost the server no measurable throughput
# (bench/hy2) and take an idle connection's memory from about 88 to 40 KiB
# (bench/hysrv/idle_memory_breakdown.sh).
build_linux_ngtcp2() {
  local cflags="$CFLAGS -DNOMEMPOOL"
  CFLAGS="$cflags" ngtcp2_patched_build "${CMAKE_ARGS[@]}"
  static_pc_fix libngtcp2 NGTCP2_STATICLIB
  static_pc_fix libngtcp2_crypto_gnutls NGTCP2_STATICLIB
  # The patch's own test of the controller's arithmetic; a build whose
  # sender misbehaves never reaches the cache.
  gcc -O2 -Wall -Ilib -Ilib/includes -I_build/lib/includes tests/fixed_rate_test.c \
    "$PREFIX/lib/libngtcp2.a" -lm -o _build/fixed_rate_test
  _build/fixed_rate_test
  # CMake compares these with the checkout's to spot a stale prefix.
  install -D -m 644 "$NGTCP2_PATCH" "$PREFIX/share/oradesk/fixed-rate.patch"
  echo "$cflags" >"$PREFIX/share/oradesk/ngtcp2-cflags"
}
inputs_linux_ngtcp2() { ngtcp2_recipe_inputs; }

build_linux_nghttp3() {
  local cflags="$CFLAGS -DNOMEMPOOL"
  CFLAGS="$cflags" cmake -S . -B _build "${CMAKE_ARGS[@]}" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  cmake --build _build -j"$JOBS"
  cmake --install _build
  static_pc_fix libnghttp3 NGHTTP3_STATICLIB
  mkdir -p "$PREFIX/share/oradesk"
  echo "$cflags" >"$PREFIX/share/oradesk/nghttp3-cflags"
}

# Nothing to add: the other libraries are the machine's own.
finish_linux() { :; }

# ------------------------------------------------------ ngtcp2, both targets
# Debian's source with Debian's patches, plus ours: a fixed-rate sender for
# the rate a client declares (what it adds and why is at the patch's top).
NGTCP2_PATCH="$REPO_DIR/third_party/ngtcp2/fixed-rate.patch"

ngtcp2_patched_build() {
  patch -p1 --forward --batch <"$NGTCP2_PATCH"
  cmake -S . -B _build "$@" -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF \
    -DENABLE_WOLFSSL=OFF -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
  cmake --build _build -j"$JOBS"
  cmake --install _build
}

# What the ngtcp2 recipes read besides their source, for the cache key.
ngtcp2_recipe_inputs() {
  declare -f ngtcp2_patched_build
  cat "$NGTCP2_PATCH"
}

# ------------------------------------------------------------- machinery

# Headers of a static-only build must not declare DLL imports; the flag that
# tells them so belongs in the .pc file's Cflags.
static_pc_fix() {
  local pc="$PREFIX/lib/pkgconfig/$1.pc" flag="-D$2"
  [[ -f "$pc" ]] || { echo "missing $pc"; return 1; }
  grep -q -- "$flag" "$pc" || sed -i -E "s|^(Cflags:.*)$|\1 $flag|" "$pc"
  # Some CMake builds name static libraries *_static.a while their .pc
  # files link the plain name.
  local lib
  for lib in "$PREFIX"/lib/lib*_static.a; do
    [[ -e "$lib" ]] || continue
    [[ -e "${lib%_static.a}.a" ]] || cp "$lib" "${lib%_static.a}.a"
  done
}

# The .pc files name the build folder; make them relative to themselves so
# the prefix works wherever it is moved (an unfinished one included).
make_relocatable() {
  local pc
  for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
    [[ -f "$pc" ]] || continue
    sed -i -e "s|^prefix=.*|prefix=\${pcfiledir}/../..|" -e "s|$PREFIX|\${prefix}|g" "$pc"
  done
  find "$PREFIX" -name '*.la' -delete
  rm -rf "$PREFIX/share/man" "$PREFIX/share/info" "$PREFIX/share/doc"
}

APT_OPTS=()

# deb-src entries for every deb entry the machine has, in both apt formats.
derive_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] && sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f"
  done >"$APT_DIR/parts/derived.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; rest = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^#/) continue
          if (tolower($i) ~ /^types:/) { types = $i; continue }
          if (tolower($i) ~ /^enabled:[ \t]*no/) enabled = 0
          rest = rest $i "\n"
        }
        if (enabled && types ~ /[: \t]deb([ \t]|$)/) printf "Types: deb-src\n%s\n", rest
      }' "$f"
  done >"$APT_DIR/parts/derived.sources"
  [[ -s "$APT_DIR/parts/derived.list" || -s "$APT_DIR/parts/derived.sources" ]] ||
    die "no Debian sources found in /etc/apt"
}

setup_apt() {
  APT_DIR="$CACHE_ROOT/apt"
  mkdir -p "$APT_DIR"/{parts,lists/partial,archives/partial,cache}
  : >"$APT_DIR/empty.list"
  derive_sources
  APT_OPTS=(-o Dir::Etc::SourceList="$APT_DIR/empty.list"
    -o Dir::Etc::SourceParts="$APT_DIR/parts"
    -o Dir::State::Lists="$APT_DIR/lists"
    -o Dir::Cache="$APT_DIR/cache"
    -o Dir::Cache::Archives="$APT_DIR/archives"
    -o Debug::NoLocking=1)
  [[ $(id -u) -eq 0 ]] && APT_OPTS+=(-o APT::Sandbox::User=root)
  # Lists older than a day are refreshed; a mirror that cannot be reached
  # leaves the old lists, which is fine as long as their files still exist.
  local stamp="$APT_DIR/lists/.updated"
  if [[ ! -f "$stamp" || -n "$(find "$stamp" -mmin +1440)" ]]; then
    log "refreshing the source package lists"
    if apt-get "${APT_OPTS[@]}" -qq update; then touch "$stamp"; else
      log "apt-get update failed; using the lists there are"
    fi
  fi
}

# The highest version on the mirror, which is what apt-get source fetches.
source_version() {
  local v best=""
  while read -r v; do
    if [[ -z "$best" ]] || dpkg --compare-versions "$v" gt "$best"; then best="$v"; fi
  done < <(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$1" 2>/dev/null |
    sed -n 's/^Version: //p')
  [[ -n "$best" ]] || die "source package $1 not found on the mirror"
  echo "$best"
}

fetch_source() {
  local pkg="$1" version="$2" dest="$3"
  local dl="$CACHE_ROOT/downloads/${pkg}_$version"
  if [[ ! -f "$dl/.complete" ]]; then
    rm -rf "$dl" && mkdir -p "$dl"
    (cd "$dl" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$version" >/dev/null) ||
      die "could not download the source of $pkg $version"
    touch "$dl/.complete"
  fi
  rm -rf "$dest"
  dpkg-source --no-check -x "$dl"/*.dsc "$dest" >/dev/null
}

# The shared helpers whose text decides what every package's build produces.
SHARED_RECIPE_HELPERS=(fetch_source static_pc_fix make_relocatable)

short_hash() { sha256sum | cut -c1-16; }

# A package's recipe as bash sees it (comments and layout do not count),
# plus whatever it declares it reads besides its source.
recipe_text() {
  local fn="build_${TARGET}_$1"
  declare -F "$fn" >/dev/null || die "no recipe $fn for package $1"
  declare -f "$fn"
  if declare -F "source_${TARGET}_$1" >/dev/null; then declare -f "source_${TARGET}_$1"; fi
  if declare -F "inputs_${TARGET}_$1" >/dev/null; then "inputs_${TARGET}_$1"; fi
}

# Fills CHAIN (one key per package), FINAL_KEY and KEY_TEXT from the source
# versions on the mirror.
compute_chain() {
  local pkg version key text recipe
  text="$(key_inputs_"$TARGET")"
  text+=$'\n'"$(declare -f "env_$TARGET" "${SHARED_RECIPE_HELPERS[@]}")"
  key="$(printf '%s' "$text" | short_hash)"
  KEY_TEXT="base $key"
  CHAIN=()
  for pkg in "${PACKAGES[@]}"; do
    version="$(source_version "$pkg")"
    VERSIONS[$pkg]="$version"
    recipe="$(recipe_text "$pkg")"
    key="$(printf '%s\n%s %s\n%s' "$key" "$pkg" "$version" "$recipe" | short_hash)"
    CHAIN+=("$key")
    KEY_TEXT+=$'\n'"$pkg $version $key"
  done
  FINAL_KEY="$(printf '%s\n%s' "$key" "$(declare -f "finish_$TARGET")" | short_hash)"
  KEY_TEXT+=$'\n'"finished $FINAL_KEY"
}

link_current() {
  ln -sfn "$TARGET-$FINAL_KEY" "$CACHE_ROOT/.link-$TARGET"
  mv -T "$CACHE_ROOT/.link-$TARGET" "$CACHE_ROOT/$TARGET"
}

# Layers the current chain cannot use are dead weight.
prune_layers() {
  local layer keep key
  for layer in "$LAYERS"/*.tar; do
    [[ -e "$layer" ]] || continue
    keep=0
    for key in "${CHAIN[@]}"; do [[ "$layer" == "$LAYERS/$key.tar" ]] && keep=1; done
    ((keep)) || rm -f "$layer"
  done
}

build_package() {
  local pkg="$1" key="$2" work="$3"
  local version="${VERSIONS[$pkg]}" logfile="$work/logs/$pkg.log" t0=$SECONDS rc=0
  log "$pkg $version ..."
  if declare -F "source_${TARGET}_$pkg" >/dev/null; then
    "source_${TARGET}_$pkg" "$version" "$work/src/$pkg"
  else
    fetch_source "$pkg" "$version" "$work/src/$pkg"
  fi
  set +e
  (set -e; cd "$work/src/$pkg"; "build_${TARGET}_$pkg") >"$logfile" 2>&1
  rc=$?
  set -e
  if ((rc != 0)); then
    log "FAILED: $pkg $version; the end of $logfile:"
    tail -n 40 "$logfile" >&2
    exit 1
  fi
  rm -rf "$work/src/$pkg"
  make_relocatable
  mkdir -p "$LAYERS"
  tar -cf "$LAYERS/.$key.tar.tmp" -C "$PREFIX" .
  mv -f "$LAYERS/.$key.tar.tmp" "$LAYERS/$key.tar"
  log "$pkg done in $((SECONDS - t0)) s"
}

main() {
  CACHE_ROOT="${ORADESK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oradesk-deps}"
  JOBS="${ORADESK_DEPS_JOBS:-$(nproc)}"
  LAYERS="$CACHE_ROOT/layers/$TARGET"
  if [[ $PRINT_PREFIX == 1 ]]; then
    [[ -f "$CACHE_ROOT/$TARGET/.complete" ]] ||
      die "no finished $TARGET build in $CACHE_ROOT"
    readlink -f "$CACHE_ROOT/$TARGET"
    return 0
  fi
  declare -F "env_$TARGET" >/dev/null || die "unknown target $TARGET"
  local packages_var="packages_${TARGET}[@]"
  PACKAGES=("${!packages_var}")
  mkdir -p "$CACHE_ROOT"
  # One build per target at a time; reading the key needs no lock.
  if [[ $PRINT_KEY == 0 ]]; then
    exec 9>"$CACHE_ROOT/.lock-$TARGET"
    flock 9
  fi
  setup_apt
  declare -gA VERSIONS=()
  compute_chain
  if [[ $PRINT_KEY == 1 ]]; then
    echo "$FINAL_KEY"
    return 0
  fi
  local final="$CACHE_ROOT/$TARGET-$FINAL_KEY"
  if [[ -f "$final/.complete" ]]; then
    link_current
    prune_layers
    log "$TARGET libraries up to date: $final"
    return 0
  fi

  local work="$CACHE_ROOT/.work-$TARGET" stale
  # Work folders of earlier builds (older script versions named them by key).
  for stale in "$work" "$CACHE_ROOT/.work-$TARGET-"*; do
    [[ -e "$stale" ]] && rm -rf "$stale"
  done
  PREFIX="$work/prefix"
  mkdir -p "$work/src" "$work/logs" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
  local started=$SECONDS first=0 i
  for ((i = ${#CHAIN[@]} - 1; i >= 0; i--)); do
    if [[ -f "$LAYERS/${CHAIN[i]}.tar" ]]; then
      tar -xf "$LAYERS/${CHAIN[i]}.tar" -C "$PREFIX"
      first=$((i + 1))
      log "reusing the cached build up to ${PACKAGES[i]} ($first of ${#PACKAGES[@]} packages)"
      break
    fi
  done
  "env_$TARGET" "$PREFIX"
  log "building $TARGET libraries into $final (logs in $work/logs)"
  for ((i = first; i < ${#PACKAGES[@]}; i++)); do
    build_package "${PACKAGES[i]}" "${CHAIN[i]}" "$work"
  done
  "finish_$TARGET" >"$work/logs/finish.log" 2>&1 ||
    { tail -n 40 "$work/logs/finish.log" >&2; die "FAILED: finishing the prefix"; }
  make_relocatable
  printf '%s\n' "$KEY_TEXT" >"$PREFIX/.key"
  touch "$PREFIX/.complete"
  rm -rf "$final"
  mv -T "$PREFIX" "$final"
  link_current
  prune_layers
  rm -rf "$work"
  log "$TARGET libraries built in $((SECONDS - started)) s: $final"
}

# Sourced (by its test) it only defines its functions.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  parse_args "$@"
  main
fi
