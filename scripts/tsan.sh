#!/bin/sh
# Builds under ThreadSanitizer (in build-tsan) and runs the tests of the
# concurrent paths: the plugin host interface (the C host that calls the
# library from several threads, the queues, the host entry and the copies),
# the task pool, the HTTP transport, read pacing and listings read ahead, and the discovery
# (full discovery, discovery by VM ID, two discoveries at once reading the
# environment, and the command-line runs of the TSan-built program that share
# one back end and one cache).
# The build is also the thread-safety configuration: Clang checks every lock
# annotation (-Wthread-safety, as errors) while it compiles, so one build
# serves both. Needs clang 16 and its sanitizer runtime (scripts/setup.sh).
# Run by scripts/test.sh, and so by CI; runs standalone as well.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# The GoogleTest programs run under ThreadSanitizer. A new test of a
# concurrent path goes here (its target name): it is then built and run.
TSAN_TESTS="
  plugin_plugin_host_test
  plugin_blocking_queue_test
  host_records_host_records_test
  records_plugin_store_test
  base_task_pool_test
  azure_plugin_arm_curl_transport_test
  azure_plugin_arm_pacing_test
  azure_plugin_arm_retry_test
  azure_plugin_arm_resource_manager_test
  azure_plugin_discovery_machine_feed_test
  azure_plugin_discovery_scan_test
  azure_plugin_discovery_discovery_by_id_test
  azure_plugin_discovery_environment_race_test
  cli_discovery_e2e_test
"
# The programs those tests and the C host start or load.
PROGRAMS="plugin_c_host azd_plugin_test_loop azure-discovery-plugin azure-discovery azure-sim"

# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L;
# clang 16 implements what <expected> needs but still announces 201907L.
# Line tables (-g1) are all a ThreadSanitizer report needs. The tests are
# compiled without the shared precompiled header: these few gain little from
# it, and so their own includes are checked.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DAZD_SANITIZE=thread -DAZD_THREAD_SAFETY=ON -DAZD_TEST_PCH=OFF -DAZD_BUILD_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan --target $PROGRAMS $TSAN_TESTS

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The end-to-end tests run the program found in AZD_BINARY_DIR: the TSan build.
export AZD_SOURCE_DIR="$ROOT" AZD_BINARY_DIR="$ROOT/build-tsan"
# Some kernels randomise the address space more than ThreadSanitizer allows.
run() {
  if command -v setarch >/dev/null 2>&1; then setarch "$(uname -m)" -R "$@"; else "$@"; fi
}
cd build-tsan
run ./plugin_c_host ./libazd_plugin_test_loop.so
for t in $TSAN_TESTS; do
  run ./$t --gtest_brief=1
done
echo "ThreadSanitizer run clean"
