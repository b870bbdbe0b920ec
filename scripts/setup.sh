#!/bin/sh
# Installs the Debian 12 packages the project builds and tests with, then builds.
#   setup.sh                   everything: the program, the plugin, the simulator, tests, benchmarks
#   setup.sh TARGET...         only those targets (and what they need), as the demo does
#   setup.sh --packages-only   the packages only (scripts/test.sh builds its own trees)
# Safe to run again: apt-get runs only when a package is missing, and waits
# for another package manager's lock rather than fail (scripts/packages.sh).
# ca-certificates: the trusted roots of HTTPS requests and of an https proxy.
# gdb: the start-up tests watch the static initialisers of the real program and plugin.
# openssl: the end-to-end tests make a directory of trusted roots with `openssl rehash`.
# clang-16, libclang-rt-16-dev: the ThreadSanitizer build that checks the lock annotations (tsan.sh).
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing build-essential cmake ninja-build pkg-config git ccache \
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev sqlite3 \
  libre2-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libcpp-httplib-dev clang libclang-rt-14-dev clang-16 libclang-rt-16-dev python3 curl ca-certificates openssl gdb

[ "${1:-}" = "--packages-only" ] && exit 0

BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
