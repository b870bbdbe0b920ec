#!/bin/sh
# Installs the build tree into a temporary prefix, checks that the prefix
# holds what hosts and users get, then builds the C host from the installed
# header and pkg-config file alone and runs it against the installed library.
# Usage: installed_c_host.sh <build dir> <c_host.c> <test run loop library> [compiler flags]
# The flags are the sanitizers of the build: an instrumented library needs a
# host whose runtime comes first.
set -eu
build=$1 source=$2 loop=$3 extra=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for f in bin/azure-discovery include/azure_discovery_plugin.h share/man/man1/azure-discovery.1 \
         share/doc/azure-discovery/README.md share/doc/azure-discovery/ARCHITECTURE.md; do
  [ -f "$prefix/$f" ] || { echo "missing from the install: $f"; fail=1; }
done
lib=$(find "$prefix" -name libazure-discovery-plugin.so)
pc=$(find "$prefix" -name azure-discovery-plugin.pc)
[ -n "$lib" ] || { echo "missing from the install: libazure-discovery-plugin.so"; fail=1; }
[ -n "$pc" ] || { echo "missing from the install: azure-discovery-plugin.pc"; fail=1; }
[ -x "$prefix/bin/azure-discovery" ] || { echo "bin/azure-discovery is not executable"; fail=1; }
[ "$fail" = 0 ] || exit 1

# Nothing of the build tree may leak into what a host compiles with.
export PKG_CONFIG_PATH="$(dirname "$pc")"
flags=$(pkg-config --cflags --libs azure-discovery-plugin)
case "$flags" in
  *"$build"*) echo "pkg-config points into the build tree: $flags"; exit 1 ;;
esac

# The header on its own, as C99, C11 and C++.
printf '#include <azure_discovery_plugin.h>\n' > "$tmp/only.c"
for std in c99 c11; do
  cc -std=$std -Wall -Wextra -Werror -pedantic -fsyntax-only $(pkg-config --cflags azure-discovery-plugin) "$tmp/only.c"
done
c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ $(pkg-config --cflags azure-discovery-plugin) "$tmp/only.c"

cc -std=c11 -Wall -Wextra -Werror=implicit-function-declaration -Werror=incompatible-pointer-types $extra \
  -o "$tmp/c_host" "$source" $flags -ldl -pthread
# The installed library, found the way a host without an rpath finds it.
LD_LIBRARY_PATH="$(dirname "$lib")" "$tmp/c_host" "$loop"
