#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need.
# Idempotent and quiet when everything is already there.
# Builds ngtcp2 with our patch (scripts/build-deps.sh --target linux); --test
# adds the test packages; --windows adds them and builds the Windows
# libraries.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libgnutls28-dev
  libasio-dev libcurl4-gnutls-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libc-ares-dev libqrencode-dev libx11-dev libayatana-appindicator3-dev
  libminiupnpc-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  pebble golang-go golang-github-lucas-clemente-quic-go-dev
  chromium fonts-wqy-zenhei nodejs npm python3 procps iproute2 openssl
  librsvg2-bin zbar-tools makeself
  xvfb xauth openbox x11-utils x11-apps netpbm dbus python3-dbus python3-gi
  # The Windows build: the cross compiler, what rebuilding Debian's source
  # packages takes (scripts/build-deps.sh), and wine to run its tests.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev autoconf automake libtool autopoint gettext gperf bison
  wine wine64 nsis
)

want=("${BUILD_PACKAGES[@]}")
for arg in "$@"; do
  if [[ "$arg" == "--test" || "$arg" == "--windows" ]]; then want+=("${TEST_PACKAGES[@]}"); fi
done

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node may come from another source than Debian's package; a working npm is enough.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
  missing=("${missing[@]/nodejs/}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ngtcp2 with our fixed-rate patch, built from Debian's source once and then
# taken from the cache (about two minutes the first time on two cores).
"$(dirname "$0")/build-deps.sh" --target linux

# --windows: the Windows libraries, built from source once and then taken
# from the cache (about 20 minutes the first time, seconds afterwards).
for arg in "$@"; do
  if [[ "$arg" == "--windows" ]]; then
    nice -n 10 "$(dirname "$0")/build-deps.sh" --target windows
  fi
done
