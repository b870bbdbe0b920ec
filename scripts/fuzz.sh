#!/bin/sh
# Fuzzes the device record conversion and the network listing parsers with
# libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer, for a
# bounded time. Not part of the test suite.
#   scripts/fuzz.sh [SECONDS]        (default 60)
# Needs clang 16 (std::expected with libstdc++ 12) and its libFuzzer runtime;
# installed here when missing, not by setup.sh, so the test suite does not pay for it.
# Crashes land in build-fuzz/fuzz/artifacts/; the corpus grows in build-fuzz/fuzz/corpus/.
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
CXX_BIN="${FUZZ_CXX:-clang++-16}"
CC_BIN="${FUZZ_CC:-clang-16}"
if [ -z "${FUZZ_CXX:-}" ] && ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q "install ok installed"; then
  . scripts/packages.sh
  install_missing clang-16 libclang-rt-16-dev
fi
command -v "$CXX_BIN" >/dev/null || { echo "fuzz.sh: $CXX_BIN not found" >&2; exit 2; }

# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L;
# clang 16 implements what <expected> needs but still announces 201907L.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC_BIN" -DCMAKE_CXX_COMPILER="$CXX_BIN" \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
  -DAZD_SANITIZE=address,undefined,fuzzer-no-link -DAZD_FUZZ=ON \
  -DAZD_BUILD_TESTS=OFF -DAZD_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target record_fuzz

out=build-fuzz/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
# Seeds: the example answers kept for the tests, as whole files and as bodies.
for f in tests/azure-plugin/discovery/testdata/*.json; do
  base=$(basename "$f" .json)
  cp "$f" "$out/corpus/$base.json"
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["responses"]["200"]["body"]))' "$f" \
    > "$out/corpus/$base.body.json"
done

# -fno-sanitize-recover makes any UBSan report fatal, as an ASan report is.
"$out/record_fuzz" "$out/corpus" -dict=fuzz/record.dict -max_total_time="$SECONDS_TO_RUN" \
  -max_len=65536 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/" -print_final_stats=1
