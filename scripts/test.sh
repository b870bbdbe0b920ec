#!/bin/sh
# Builds and runs the whole test suite: a normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests of the
# concurrent paths under ThreadSanitizer in the Clang build that checks the
# lock annotations (scripts/tsan.sh). Each stage prints its wall time, so a
# slow CI run shows where the time went.
set -eu
cd "$(dirname "$0")/.."
START=$(date +%s)
LAST=$START
stage() {
  now=$(date +%s)
  echo "test.sh: $1 took $((now - LAST)) s (total $((now - START)) s)"
  LAST=$now
}
./scripts/setup.sh
stage "packages and normal build"
ctest --test-dir build --output-on-failure --no-tests=error -j2
stage "normal tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAZD_SANITIZE=address,undefined -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
stage "AddressSanitizer build"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j2
stage "AddressSanitizer tests"
./scripts/tsan.sh
stage "thread-safety build and ThreadSanitizer tests"
