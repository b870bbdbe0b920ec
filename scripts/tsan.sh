#!/bin/sh
# Builds the plugin host interface's tests under ThreadSanitizer (in
# build-tsan) and runs them: the C host that calls the library from several
# threads, and the unit tests of the queues, the host entry and the copies.
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAZD_SANITIZE=thread -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target plugin_c_host azd_plugin_test_loop azure-discovery-plugin \
  plugin_plugin_host_test plugin_blocking_queue_test platform_platform_test common_plugin_store_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Some kernels randomise the address space more than ThreadSanitizer allows.
run() {
  if command -v setarch >/dev/null 2>&1; then setarch "$(uname -m)" -R "$@"; else "$@"; fi
}
cd build-tsan
run ./plugin_c_host ./libazure-discovery-plugin.so ./libazd_plugin_test_loop.so
for t in plugin_plugin_host_test plugin_blocking_queue_test platform_platform_test common_plugin_store_test; do
  run ./$t --gtest_brief=1
done
echo "ThreadSanitizer run clean"
