#!/bin/sh
# Builds the libraries the Windows program links, statically, for
# x86_64-w64-mingw32, from Debian's source packages (their .dsc files, each
# beside the files it lists), and installs them under PREFIX. zlib is
# Debian's MinGW build (libz-mingw-w64-dev), used from the MinGW sysroot.
#   build_deps.sh WORK_DIR PREFIX DSC...
# scripts/windows.sh calls this once per set of source versions. Each library
# leaves PREFIX/.built-NAME, so a run that stopped half way resumes after the
# last library it finished.
#
# Several steps work around something in these versions; each checks that what
# it works around is still there (or that its result is what we need) and
# stops the build when not, so a new version cannot quietly change the result.
set -eu
WORK=$1
PREFIX=$2
shift 2
DSCS="$*"
HERE=$(cd "$(dirname "$0")" && pwd)
TOOLCHAIN=$(cd "$HERE/../../cmake" && pwd)/mingw-w64.cmake
HOST=x86_64-w64-mingw32
SYSROOT=/usr/$HOST
JOBS=${AZD_JOBS:-2}
mkdir -p "$WORK" "$PREFIX"
WORK=$(cd "$WORK" && pwd)
PREFIX=$(cd "$PREFIX" && pwd)

# Nothing from the caller's environment chooses compilers or flags, and the
# host's pkg-config files stay out: only PREFIX's are seen.
unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
# A timed first build is a real one, and objects of this cross build are of no
# use to the host's compiler cache.
export CCACHE_DISABLE=1

fail() {
  echo "build_deps.sh: $*" >&2
  exit 1
}

# The source tree of a package (its .dsc among DSC...), unpacked with
# Debian's patches applied. Prints its directory.
unpack() {
  dsc=""
  for d in $DSCS; do
    case "$(basename "$d")" in
      "$1"_*.dsc)
        [ -z "$dsc" ] || fail "two source packages of $1: $dsc $d"
        dsc=$d
        ;;
    esac
  done
  [ -n "$dsc" ] && [ -f "$dsc" ] || fail "no source package of $1 among: $DSCS"
  dir="$WORK/$(basename "$dsc" .dsc)"
  rm -rf "$dir"
  # apt checked these files against the archive's signed index; dpkg-source
  # checks them against the .dsc again.
  dpkg-source --no-copy -x "$dsc" "$dir" >"$WORK/unpack.log" 2>&1 || { cat "$WORK/unpack.log" >&2; fail "cannot unpack $dsc"; }
  echo "$dir"
}

# cmake_lib NAME SOURCE_DIR [OPTION...]: a static Release build, installed.
cmake_lib() {
  name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$WORK/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DAZD_WINDOWS_DEPS="$PREFIX" -DAZD_WINDOWS_EMULATOR=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$WORK/$name-configure.log" 2>&1 || { tail -40 "$WORK/$name-configure.log" >&2; fail "$name: configure failed"; }
}

cmake_install() {
  cmake --build "$WORK/build-$1" -j "$JOBS" >"$WORK/$1-build.log" 2>&1 || { tail -40 "$WORK/$1-build.log" >&2; fail "$1: build failed"; }
  cmake --install "$WORK/build-$1" >/dev/null
}

# timed LIBRARY FUNCTION: runs FUNCTION unless LIBRARY is built already.
# (Shell variables are global: the builders' own "name" must not be this one.)
timed() {
  lib=$1
  shift
  if [ -f "$PREFIX/.built-$lib" ]; then
    echo "build_deps.sh: $lib already built"
    return
  fi
  t0=$(date +%s)
  "$@"
  touch "$PREFIX/.built-$lib"
  echo "build_deps.sh: $lib took $(( $(date +%s) - t0 )) s"
}

build_openssl() {
  src=$(unpack openssl)
  # Three folders are compiled in: OPENSSLDIR (openssl.cnf and the default
  # trusted roots), ENGINESDIR and MODULESDIR (code it may load). Configure
  # takes "C:/..." for a path relative to the prefix, which would bake this
  # machine's cache folder in, a name any Windows user could create on the
  # current drive. They are set on make's command line instead, to upstream's
  # Windows folders under Program Files, which only administrators can write.
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$HOST- no-shared no-module no-tests \
      --prefix="$PREFIX" --libdir=lib \
      >"$WORK/openssl-configure.log" 2>&1) || { tail -40 "$WORK/openssl-configure.log" >&2; fail "openssl: Configure failed"; }
  set -- "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
  grep -q '^LIB_CPPFLAGS=.*-DOPENSSLDIR="\\"$(OPENSSLDIR)\\"" -DENGINESDIR="\\"$(ENGINESDIR)\\"" -DMODULESDIR="\\"$(MODULESDIR)\\""' \
    "$src/Makefile" || fail "openssl: its Makefile no longer compiles the folders in from make variables"
  (cd "$src" && make -j "$JOBS" "$@" build_libs >"$WORK/openssl-build.log" 2>&1 && make "$@" install_dev >/dev/null 2>&1) \
    || { tail -40 "$WORK/openssl-build.log" >&2; fail "openssl: build failed"; }
  for lib in libssl.a libcrypto.a; do
    [ -f "$PREFIX/lib/$lib" ] || fail "openssl: no $lib in $PREFIX/lib"
    ! grep -aqF "$PREFIX" "$PREFIX/lib/$lib" || fail "openssl: $lib names the build machine's $PREFIX"
  done
  grep -aqF "C:/Program Files/Common Files/SSL" "$PREFIX/lib/libcrypto.a" || fail "openssl: OPENSSLDIR is not compiled in"
}

build_nghttp2() {
  src=$(unpack nghttp2)
  # This version compiles its fallback clock only when GetTickCount64 is
  # missing, yet calls it when clock_gettime is found too, which MinGW has:
  # the link then fails (time_now_sec). Windows' own monotonic clock is what
  # it should use, so clock_gettime is hidden from it.
  cmake_lib nghttp2 "$src" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  config="$WORK/build-nghttp2/config.h"
  grep -q '^#define HAVE_GETTICKCOUNT64' "$config" \
    || fail "nghttp2: GetTickCount64 not found: with clock_gettime hidden it would fall back to the wall clock"
  ! grep -q '^#define HAVE_CLOCK_GETTIME' "$config" || fail "nghttp2: HAVE_CLOCK_GETTIME=0 no longer hides clock_gettime"
  cmake_install nghttp2
}

build_curl() {
  src=$(unpack curl)
  # CURL_CA_BUNDLE/CURL_CA_PATH "none": otherwise curl's configure looks for
  # a bundle on the build machine and compiles its Unix path in, a path that
  # Wine resolves (tests pass) and Windows does not. curl's CMake reads them
  # once: they must be given on every configure (this one is always fresh).
  # HTTP_ONLY: the program allows http and https only (CURLOPT_PROTOCOLS_STR).
  cmake_lib curl "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DUSE_NGHTTP2=ON -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$SYSROOT/lib/libz.a" \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  config="$WORK/build-curl/lib/curl_config.h"
  if grep -E '^#define CURL_CA_(BUNDLE|PATH)' "$config"; then
    fail "curl: a CA path of the build machine is compiled in ($config)"
  fi
  for feature in USE_OPENSSL USE_NGHTTP2 HAVE_LIBZ; do
    grep -q "^#define $feature" "$config" || fail "curl: $feature not defined in $config"
  done
  grep -q "ZLIB_LIBRARY.*=$SYSROOT/lib/libz.a" "$WORK/build-curl/CMakeCache.txt" \
    || fail "curl: not linked with the static libz.a (the import library needs zlib1.dll)"
  cmake_install curl
}

build_sqlite() {
  src=$(unpack sqlite3)
  # The source tarball has no amalgamation: a host configure makes it (with
  # tclsh and the host's compiler), then the one file is cross-compiled with
  # the options Debian's package uses.
  mkdir -p "$WORK/sqlite-host"
  (cd "$WORK/sqlite-host" && "$src/configure" >"$WORK/sqlite-configure.log" 2>&1 \
      && make sqlite3.c >"$WORK/sqlite-amalgamation.log" 2>&1) \
    || { tail -40 "$WORK/sqlite-amalgamation.log" "$WORK/sqlite-configure.log" >&2; fail "sqlite: cannot make sqlite3.c"; }
  (cd "$WORK/sqlite-host" && $HOST-gcc -c -O2 -fno-strict-aliasing \
      -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
      -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 \
      -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB \
      -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION \
      -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 \
      -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
      -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB \
      -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
      sqlite3.c -o sqlite3.o && rm -f libsqlite3.a && $HOST-ar rcs libsqlite3.a sqlite3.o) \
    || fail "sqlite: cross compile failed"
  mkdir -p "$PREFIX/include" "$PREFIX/lib"
  cp "$WORK/sqlite-host/sqlite3.h" "$src/src/sqlite3ext.h" "$PREFIX/include/"
  cp "$WORK/sqlite-host/libsqlite3.a" "$PREFIX/lib/"
}

build_re2() {
  src=$(unpack re2)
  # Debian's +dfsg tarball drops the generated Unicode and Perl tables; they
  # are made again as Debian's build does (REBUILD_TABLES=1), from the
  # system's Unicode data (unicode-data; Debian patches unicode.py to read it).
  for table in perl_groups unicode_casefold unicode_groups; do
    [ ! -s "$src/re2/$table.cc" ] || fail "re2: $table.cc is in the source again: regenerating it may no longer be needed"
  done
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc \
      && python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc \
      && python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) 2>"$WORK/re2-tables.log" \
    || { cat "$WORK/re2-tables.log" >&2; fail "re2: cannot regenerate its tables"; }
  for table in perl_groups unicode_casefold unicode_groups; do
    [ -s "$src/re2/$table.cc" ] || fail "re2: regenerated $table.cc is empty"
  done
  cmake_lib re2 "$src" -DRE2_BUILD_TESTING=OFF
  cmake_install re2
  # Its CMake install writes no re2.pc, which the project looks up.
  version=$(basename "$src" | sed 's/^re2_//; s/[+-].*//')
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: $version
Libs: -L\${libdir} -lre2
Cflags: -I\${includedir}
EOF
}

build_fmt() {
  src=$(unpack fmtlib)
  cmake_lib fmt "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  cmake_install fmt
}

build_json() {
  src=$(unpack nlohmann-json3)
  cmake_lib json "$src" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake_install json
  # Its package configuration must point at PREFIX's headers, never the host's.
  grep -rq "/usr/include" "$PREFIX/share/cmake/nlohmann_json" && fail "nlohmann-json: its CMake files name /usr/include"
  [ -f "$PREFIX/include/nlohmann/json.hpp" ] || fail "nlohmann-json: no include/nlohmann/json.hpp in $PREFIX"
}

build_googletest() {
  src=$(unpack googletest)
  cmake_lib googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake_install googletest
}

[ -f "$SYSROOT/lib/libz.a" ] || fail "no $SYSROOT/lib/libz.a: install libz-mingw-w64-dev"
timed openssl build_openssl
timed nghttp2 build_nghttp2
timed curl build_curl
timed sqlite build_sqlite
timed re2 build_re2
timed fmt build_fmt
timed nlohmann-json build_json
timed googletest build_googletest
