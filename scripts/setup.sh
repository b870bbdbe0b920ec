#!/bin/sh
# Installs the Debian 12 packages the project builds and tests with, then builds.
# With --packages-only it stops after the packages (scripts/test.sh builds its own trees).
# Safe to run again: apt-get runs only when a package is missing.
# ca-certificates: the trusted roots of HTTPS requests and of an https proxy.
# gdb: the start-up tests watch the static initialisers of the real program and plugin.
# openssl: the end-to-end tests make a directory of trusted roots with `openssl rehash`.
# clang-16, libclang-rt-16-dev: the ThreadSanitizer build that checks the lock annotations (tsan.sh).
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config git ccache \
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev sqlite3 \
  libre2-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcpp-httplib-dev clang libclang-rt-14-dev clang-16 libclang-rt-16-dev python3 curl ca-certificates openssl gdb"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

[ "${1:-}" = "--packages-only" ] && exit 0

cd "$(dirname "$0")/.."
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
cmake --build build
