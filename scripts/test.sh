#!/bin/sh
# Builds and runs the whole test suite: a normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the tests of the
# concurrent paths under ThreadSanitizer in the Clang build that checks the
# lock annotations (scripts/tsan.sh).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
ctest --test-dir build --output-on-failure --no-tests=error -j2
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAZD_SANITIZE=address,undefined -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure --no-tests=error -j2
./scripts/tsan.sh
