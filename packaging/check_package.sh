#!/bin/sh
# Builds the Debian package from a build tree into a temporary directory and
# checks what it holds and what it depends on.
# Usage: check_package.sh <build dir>
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log"
  exit 1
}
deb=$(find "$tmp/out" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || { echo "no package was made"; cat "$tmp/cpack.log"; exit 1; }
dpkg-deb -c "$deb" | awk '{print $6}' > "$tmp/files"
fail=0
for f in ./usr/bin/azure-discovery ./usr/include/azure_discovery_plugin.h ./usr/share/man/man1/azure-discovery.1 \
         ./usr/share/doc/azure-discovery/README.md ./usr/share/doc/azure-discovery/ARCHITECTURE.md; do
  grep -qx "$f" "$tmp/files" || { echo "not in the package: $f"; fail=1; }
done
grep -q '/libazure-discovery-plugin\.so$' "$tmp/files" || { echo "not in the package: the plugin library"; fail=1; }
grep -q '/pkgconfig/azure-discovery-plugin\.pc$' "$tmp/files" || { echo "not in the package: the .pc file"; fail=1; }
# Test programs and libraries stay out.
if grep -Eq 'azure-sim|test|bench' "$tmp/files"; then
  echo "the package holds files of the tests:"; grep -E 'azure-sim|test|bench' "$tmp/files"; fail=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsqlite3-0 libssl3 libstdc++6 zlib1g; do
  echo "$depends" | grep -q "$lib" || { echo "Depends lacks $lib: $depends"; fail=1; }
done
[ "$fail" = 0 ] || exit 1
echo "$(basename "$deb"): $(wc -l < "$tmp/files") entries; Depends: $depends"
