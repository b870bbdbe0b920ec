#!/bin/sh
# Runs a Windows program under Wine, headless: CMake's emulator for the
# Windows build (cmake/mingw-w64.cmake), so ctest runs the tests with it.
#   wine-run.sh WINEPREFIX PROGRAM [ARG...]
# WINEPREFIX is the build tree's own Wine folder, made on first use.
#
# Wine hands the Unix environment to Windows programs. This machine's
# SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE would then choose the
# program's trusted roots, and a test would pass on Wine that fails on
# Windows; they are cleared. A test that means to set one sets
# AZD_WINE_<NAME> (AZD_WINE_SSL_CERT_FILE=...), passed on under the real name.
set -eu
[ $# -ge 2 ] || { echo "usage: wine-run.sh WINEPREFIX PROGRAM [ARG...]" >&2; exit 2; }
prefix=$1
shift
# The wine64 package's loader, not on PATH (dpkg -L wine64).
WINE=${AZD_WINE:-/usr/lib/wine/wine64}
[ -x "$WINE" ] || { echo "wine-run.sh: no Wine loader at $WINE (install wine64)" >&2; exit 127; }

for name in SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE; do
  eval "wanted=\${AZD_WINE_$name-}"
  eval "set_on_purpose=\${AZD_WINE_$name+yes}"
  if [ -n "$set_on_purpose" ]; then
    export "$name=$wanted"
  else
    unset "$name"
  fi
  unset "AZD_WINE_$name"
done

mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
# No debug channels, no window, no offer to install Mono or Gecko.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# The first start makes the prefix (a few seconds); programs started at once
# (ctest -j) wait for one to make it rather than race.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  flock "$WINEPREFIX/.init.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || "$1" wineboot --init >/dev/null 2>&1' sh "$WINE"
fi

# The first Windows program of a Wine session starts the session's server
# and services (services.exe, explorer.exe, ...), and they keep its standard
# output and error open for as long as they live: under ctest -j, until no
# test has run for a while. ctest waits for its pipes to close, so the test
# that happened to start a session would end in a time-out after it passed.
# The program therefore writes into files, which tail hands on while it runs.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$WINE" "$@" <&0 >"$out" 2>"$err" &
program=$!
tail -s 0.05 -n +1 -f --pid="$program" "$out" &
out_tail=$!
tail -s 0.05 -n +1 -f --pid="$program" "$err" >&2 &
err_tail=$!
status=0
wait "$program" || status=$?
wait "$out_tail" "$err_tail" || true
exit "$status"
