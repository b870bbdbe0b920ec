#!/bin/sh
# Builds the Windows zip from a build tree into a temporary directory and
# checks what it holds: the program, the plugin DLL and its import library,
# the header and the two documents; nothing of the tests; the program and the
# DLL importing only DLLs that Windows ships.
# Usage: check_zip.sh <build dir>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
(cd "$tmp" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log"
  exit 1
}
zip=$(find "$tmp/out" -maxdepth 1 -name '*.zip')
[ -n "$zip" ] || { echo "no zip was made"; cat "$tmp/cpack.log"; exit 1; }
mkdir "$tmp/x"
(cd "$tmp/x" && cmake -E tar xf "$zip")
# One top folder, named after the package.
top=$(ls "$tmp/x")
[ "$(echo "$top" | wc -l)" = 1 ] || { echo "the zip has more than one top folder: $top"; exit 1; }
(cd "$tmp/x/$top" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) > "$tmp/files"
fail=0
for f in bin/azure-discovery.exe bin/azure-discovery-plugin.dll lib/libazure-discovery-plugin.dll.a \
         include/azure_discovery_plugin.h share/doc/azure-discovery/README.md share/doc/azure-discovery/ARCHITECTURE.md; do
  grep -qx "$f" "$tmp/files" || { echo "not in the zip: $f"; fail=1; }
done
if grep -Eq 'azure-sim|test|bench|\.pc$' "$tmp/files"; then
  echo "the zip holds files it should not:"; grep -E 'azure-sim|test|bench|\.pc$' "$tmp/files"; fail=1
fi
[ "$fail" = 0 ] || { echo "the zip holds:"; cat "$tmp/files"; exit 1; }
sh "$here/check_imports.sh" "$tmp/x/$top/bin/azure-discovery.exe" "$tmp/x/$top/bin/azure-discovery-plugin.dll"
echo "zip $(basename "$zip") as expected:"
sed 's/^/  /' "$tmp/files"
