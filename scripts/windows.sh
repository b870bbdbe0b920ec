#!/bin/sh
# Cross-builds the Windows x64 program and plugin DLL with MinGW-w64 into
# build-windows/, runs the Windows tests under Wine and makes the zip.
#   windows.sh                  packages, libraries (once), build, tests, zip
#   windows.sh --build-only     packages, libraries (once), build
#   windows.sh --deps-only      packages and libraries only
# The tests that compare the Windows program with the Linux one need the
# Linux program and simulator: they are built into build-windows-host/.
# The libraries we link are built statically from Debian's own source
# packages of this release (never downloaded from anywhere else) into a cache
# outside the tree, one folder per set of versions:
#   ${AZD_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/azure-discovery/windows-deps}/<key>
# A second run finds that folder complete and builds nothing there; a security
# update of any of those source packages gives a new key, so a new build.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. scripts/packages.sh

# The cross compilers, Wine (the tests' emulator), zlib for MinGW, dpkg-source,
# and what the libraries' builds need: perl (OpenSSL's Configure, re2's
# tables), tcl and the host's C compiler (SQLite's amalgamation), python3,
# python3-six and unicode-data (re2's tables).
install_missing g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev tcl \
  build-essential cmake ninja-build pkg-config perl python3 python3-six unicode-data xz-utils

# Source entries for the suites the machine installs from, at the same mirror.
# Written once; apt reads only its own files' suffixes (.list, .sources).
SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$SUITE" ] || { echo "windows.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
SRC_LIST=/etc/apt/sources.list.d/azure-discovery-deb-src.sources
if [ ! -f "$SRC_LIST" ]; then
  entries=$(sh scripts/windows/deb_src_entries.sh "$SUITE")
  if [ -z "$entries" ]; then
    echo "windows.sh: no apt source for $SUITE in /etc/apt/sources.list{,.d}: cannot add its deb-src entry" >&2
    exit 1
  fi
  _sudo=""
  [ "$(id -u)" -ne 0 ] && _sudo="sudo"
  printf '%s\n' "$entries" | $_sudo tee "$SRC_LIST.tmp" >/dev/null
  $_sudo mv "$SRC_LIST.tmp" "$SRC_LIST"
  _apt_locked $_sudo apt-get update -qq
fi

# The source packages of the libraries we link. zlib comes built for MinGW
# (libz-mingw-w64-dev).
SOURCES="openssl nghttp2 curl sqlite3 re2 fmtlib nlohmann-json3 googletest"
CACHE_ROOT="${AZD_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/azure-discovery/windows-deps}"
SRC_DIR="$CACHE_ROOT/sources"
mkdir -p "$SRC_DIR"

# Prints the versions of source package $1 that apt knows, newest first.
versions_newest_first() {
  left=$(apt-cache showsrc "$1" | awk -v p="$1" '/^Package: / {name = $2} /^Version: / && name == p {print $2}' | sort -u)
  while [ -n "$left" ]; do
    best=""
    for v in $left; do
      if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    echo "$best"
    left=$(printf '%s\n' $left | grep -vxF "$best" || true)
  done
}

# Fetches the newest version of source package $1 into SRC_DIR (apt skips
# the files already there) and prints its .dsc. When the mirror cannot serve
# it (its index can be ahead of its pool), an older version of the same
# release is taken, loudly.
fetch_source() {
  newest=""
  for v in $(versions_newest_first "$1"); do
    [ -n "$newest" ] || newest=$v
    dsc="$SRC_DIR/$1_${v#*:}.dsc"
    if (cd "$SRC_DIR" && apt-get source --download-only -qq "$1=$v" >"$SRC_DIR/.fetch.log" 2>&1); then
      [ "$v" = "$newest" ] || echo "windows.sh: WARNING: the mirror does not serve $1 $newest; building $v" >&2
      echo "$dsc"
      return 0
    fi
    grep '^E:' "$SRC_DIR/.fetch.log" >&2 || cat "$SRC_DIR/.fetch.log" >&2
  done
  echo "windows.sh: cannot fetch any version of the source package $1 (is its deb-src entry in $SRC_LIST?)" >&2
  return 1
}

DSCS=""
for p in $SOURCES; do
  dsc=$(fetch_source "$p")
  DSCS="$DSCS $dsc"
done
# The cache key: the versions of the sources (their .dsc names), zlib's
# package, the cross compiler and the recipe (build script, toolchain file).
KEY=$( {
  for d in $DSCS; do basename "$d"; done
  dpkg-query -W -f='${Package} ${Version}\n' libz-mingw-w64-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  cat scripts/windows/build_deps.sh cmake/mingw-w64.cmake
} | sha256sum | cut -c1-16)
DEPS="$CACHE_ROOT/$KEY"

if [ -f "$DEPS/prefix/.complete" ]; then
  echo "windows.sh: libraries from the cache, $DEPS/prefix"
else
  echo "windows.sh: building the libraries into $DEPS/prefix"
  start=$(date +%s)
  rm -rf "$DEPS/work"
  sh scripts/windows/build_deps.sh "$DEPS/work" "$DEPS/prefix" $DSCS
  for d in $DSCS; do basename "$d" .dsc; done >"$DEPS/prefix/versions.txt"
  dpkg-query -W -f='${Package}_${Version}\n' libz-mingw-w64-dev >>"$DEPS/prefix/versions.txt"
  touch "$DEPS/prefix/.complete"
  rm -rf "$DEPS/work"
  echo "windows.sh: libraries built in $(( $(date +%s) - start )) s"
fi
sed 's/^/windows.sh:   /' "$DEPS/prefix/versions.txt"

# cpp-httplib, for the simulator the Windows tests drive in their own
# process. Debian's binary package is a split build (a shared library for the
# host), but its source's httplib.h is the whole library in one header, so it
# needs no build: it has a cache folder of its own, named after its version,
# and stays out of the libraries' key.
HTTPLIB_DSC=$(fetch_source cpp-httplib)
HTTPLIB="$CACHE_ROOT/$(basename "$HTTPLIB_DSC" .dsc)"
if [ ! -f "$HTTPLIB/include/httplib.h" ]; then
  rm -rf "$HTTPLIB.work"
  mkdir -p "$HTTPLIB.work"
  # Unpacked with Debian's patches, its security fixes.
  dpkg-source --no-copy -x "$HTTPLIB_DSC" "$HTTPLIB.work/src" >"$HTTPLIB.work/unpack.log" 2>&1 ||
    { cat "$HTTPLIB.work/unpack.log" >&2; echo "windows.sh: cannot unpack $HTTPLIB_DSC" >&2; exit 1; }
  mkdir -p "$HTTPLIB.work/include"
  cp "$HTTPLIB.work/src/httplib.h" "$HTTPLIB.work/include/"
  rm -rf "$HTTPLIB"
  mkdir -p "$HTTPLIB"
  mv "$HTTPLIB.work/include" "$HTTPLIB/include"
  rm -rf "$HTTPLIB.work"
fi
echo "windows.sh:   $(basename "$HTTPLIB") (header only)"

[ "${1:-}" = "--deps-only" ] && exit 0

# The Linux program and simulator, for the tests that run the Windows
# program against the simulator and compare it with the Linux program: built
# in build-windows-host/, or in the Linux build that AZD_WINDOWS_HOST_BUILD
# names (CI gives the one its Linux stage made).
HOST_BUILD=${AZD_WINDOWS_HOST_BUILD:-build-windows-host}
if [ ! -f "$HOST_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$HOST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAZD_BUILD_TESTS=OFF -DAZD_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$HOST_BUILD" --target azure-discovery azure-sim -- -k 0
HOST_BUILD=$(cd "$HOST_BUILD" && pwd)

cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DAZD_WINDOWS_DEPS="$DEPS/prefix" \
  -DAZD_HOST_BUILD_DIR="$HOST_BUILD" \
  -DAZD_HTTPLIB_INCLUDE_DIR="$HTTPLIB/include" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DAZD_BUILD_BENCH=OFF -DAZD_BUILD_TESTS=ON >/dev/null
# The host's headers are not MinGW's: a package found on the host would
# compile against them quietly.
if grep -E -- '(-I|-isystem )/usr/(local/)?include([/ "]|$)' build-windows/compile_commands.json; then
  echo "windows.sh: the Windows build includes the host's headers (above)" >&2
  exit 1
fi
cmake --build build-windows -- -k 0
echo "windows.sh: built build-windows/azure-discovery.exe and build-windows/azure-discovery-plugin.dll"
[ "${1:-}" = "--build-only" ] && exit 0

# Wine runs each test program (cmake/wine-run.sh).
ctest --test-dir build-windows -j "${AZD_TEST_JOBS:-2}" --output-on-failure --timeout 900
(cd build-windows && cpack -G ZIP -B package >/dev/null)
echo "windows.sh: the Windows tests passed under Wine; the zip is $(ls build-windows/package/*.zip)"
