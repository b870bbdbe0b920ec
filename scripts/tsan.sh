#!/bin/sh
# Builds under ThreadSanitizer (in build-tsan) and runs the tests of the
# concurrent paths: the plugin host interface (the C host that calls the
# library from several threads, the queues, the host entry and the copies),
# the HTTP transport and read pacing, and the discovery (full discovery,
# discovery by VM ID, two discoveries at once reading the environment, and
# the command-line runs of the TSan-built program that share one back end and
# one cache).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DISCOVERY_TESTS="azure_plugin_arm_curl_transport_test azure_plugin_arm_pacing_test azure_plugin_discovery_scan_test azure_plugin_discovery_discovery_by_id_test azure_plugin_discovery_environment_race_test cmd_cli_discovery_e2e_test"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAZD_SANITIZE=thread -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan --target plugin_c_host azd_plugin_test_loop azure-discovery-plugin \
  plugin_plugin_host_test plugin_blocking_queue_test platform_platform_test common_plugin_store_test \
  azure-discovery azure-sim $DISCOVERY_TESTS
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
# The end-to-end tests run the program found in AZD_BINARY_DIR: the TSan build.
export AZD_SOURCE_DIR="$ROOT" AZD_BINARY_DIR="$ROOT/build-tsan"
for t in $DISCOVERY_TESTS; do
  run ./$t --gtest_brief=1
done
echo "ThreadSanitizer run clean"
