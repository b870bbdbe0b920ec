#!/bin/sh
# Builds and runs the whole test suite, as CI does (.ci/run): every test under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the tests of the
# concurrent paths under ThreadSanitizer in the Clang build that checks the
# lock annotations (scripts/tsan.sh). The optimised build of scripts/setup.sh
# is not rebuilt here: its tests are the same tests, and the three builds do
# not fit the 25 minutes CI has on two cores. Each stage prints its wall time.
set -eu
cd "$(dirname "$0")/.."
START=$(date +%s)
LAST=$START
stage() {
  now=$(date +%s)
  echo "test.sh: $1 took $((now - LAST)) s (total $((now - START)) s)"
  LAST=$now
}
./scripts/setup.sh --packages-only
stage "packages"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAZD_SANITIZE=address,undefined -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
stage "AddressSanitizer build"
ctest --test-dir build-asan --output-on-failure --no-tests=error -j2
stage "AddressSanitizer tests"
./scripts/tsan.sh
stage "thread-safety build and ThreadSanitizer tests"
