#!/bin/sh
# The Windows program under Wine and the Linux program, on one scenario of
# the simulator over HTTPS: a full discovery, -d, -df, a command file (-f)
# and -l. The records must be byte-identical; the log lines the same once
# their times are dropped and the Windows paths written as Linux ones.
#   compare_under_wine.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
# LINUX_BUILD_DIR holds azure-sim and azure-discovery, WINDOWS_BUILD_DIR
# azure-discovery.exe (and wine-prefix/, made on first use). Exits 1 on any
# difference, 2 when something needed is missing; KEEP=1 keeps the work
# directory.
set -eu
[ $# -eq 2 ] || { echo "usage: compare_under_wine.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LINUX=$(cd "$1" && pwd)
WINDOWS=$(cd "$2" && pwd)
for f in "$LINUX/azure-sim" "$LINUX/azure-discovery" "$WINDOWS/azure-discovery.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "compare_under_wine.sh: missing $f" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/azd-wine-compare.XXXXXX")
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$LINUX/azure-sim" --scenario "$ROOT/tools/azure-sim/scenarios/demo.json" --port 0 --tls \
  --ca-out "$WORK/ca.pem" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
URL=""
tries=0
while :; do
  URL=$(grep -o 'https://127\.0\.0\.1:[0-9]*' "$WORK/sim.out" 2>/dev/null | head -n 1 || true)
  [ -n "$URL" ] && break
  if ! kill -0 "$SIM_PID" 2>/dev/null || [ "$tries" -ge 100 ]; then
    echo "compare_under_wine.sh: the simulator did not start:" >&2
    cat "$WORK/sim.err" >&2
    exit 2
  fi
  tries=$((tries + 1))
  sleep 0.1
done
export AZURE_AUTHORITY_HOST="$URL" AZURE_RESOURCE_MANAGER_ENDPOINT="$URL"
# Nothing of this machine's trust or proxy settings reaches either program;
# both trust the simulator's CA through SSL_CERT_FILE (Wine's runner takes it
# as AZD_WINE_SSL_CERT_FILE).
unset CURL_CA_BUNDLE SSL_CERT_DIR HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
export AZURE_DISCOVERY_PROGRESS=0

# One installation per program, in a folder whose name is not ASCII, so that
# the executable's own folder (where cache.db goes) and every path given on
# the command line are too.
INSTALL="inst-ü-日本"
for side in linux windows; do
  mkdir -p "$WORK/$side/$INSTALL"
  for out in out-full-ü out-d out-df out-f out-l out-missing; do mkdir -p "$WORK/$side/$INSTALL/$out"; done
  cp "$WORK/ca.pem" "$WORK/$side/$INSTALL/ca.pem"
  cat >"$WORK/$side/$INSTALL/credentials-é.json" <<'EOF'
{
	"CredentialsLabel": "compare",
	"TenantID": "7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93",
	"ClientID": "5d9e2b71-8c4a-4f36-a0d2-1e7b9c3f5a68",
	"ClientSecret": "sim-demo-secret",
	"SubscriptionID": "3f2b8c1d-6e4a-4b9f-8d27-5c1e0a9b7f42"
}
EOF
done
cp "$LINUX/azure-discovery" "$WORK/linux/$INSTALL/azure-discovery"
cp "$WINDOWS/azure-discovery.exe" "$WORK/windows/$INSTALL/azure-discovery.exe"
WINE_RUN="$ROOT/cmake/wine-run.sh"
WINE_PREFIX="$WINDOWS/wine-prefix"

# run SIDE NAME ARG...: runs the program of SIDE in its installation with the
# arguments; standard error into NAME.err, the status into NAME.status.
run() {
  side=$1
  name=$2
  shift 2
  dir="$WORK/$side/$INSTALL"
  set +e
  if [ "$side" = linux ]; then
    (cd "$dir" && SSL_CERT_FILE=ca.pem ./azure-discovery "$@") 2>"$dir/$name.err"
  else
    (cd "$dir" && AZD_WINE_SSL_CERT_FILE=ca.pem "$WINE_RUN" "$WINE_PREFIX" ./azure-discovery.exe "$@") \
      2>"$dir/$name.err"
  fi
  echo $? >"$dir/$name.status"
  set -e
}

# The modes, in this order on each side: -d and -df find the machines in the
# cache the full discovery made.
for side in linux windows; do
  dir="$WORK/$side/$INSTALL"
  run "$side" listing
  run "$side" full -c "credentials-é.json" -o "out-full-ü"
  ls "$dir/out-full-ü" | sed 's/\.json$//' | sort >"$dir/ids.all"
  head -n 1 "$dir/ids.all" >"$dir/id.one"
  { sed -n '2,5p' "$dir/ids.all"; echo "00000000-0000-0000-0000-000000000000"; } >"$dir/ids-é.txt"
  run "$side" single -c "credentials-é.json" -o "out-d" -d "$(cat "$dir/id.one")"
  run "$side" multiple -c "credentials-é.json" -o "out-df" -df "ids-é.txt"
  printf -- '-a\n\n-d %s\n-df ids-é.txt\r\n' "$(sed -n 3p "$dir/ids.all")" >"$dir/commands-ü.txt"
  run "$side" commands -c "credentials-é.json" -o "out-f" -f "commands-ü.txt"
  mkdir -p "$dir/logs-ö"
  run "$side" logfile -c "credentials-é.json" -o "out-l" -l "logs-ö/run.log"
  # A missing credentials file: the same error line and status.
  run "$side" missing -c "none-é.json" -o "out-missing"
done

L="$WORK/linux/$INSTALL"
W="$WORK/windows/$INSTALL"
failed=0

[ -f "$W/cache.db" ] || { echo "DIFFERENT: no cache.db next to azure-discovery.exe"; failed=1; }

# Records: the same names and bytes. The command file's directories carry
# the run's start time, which differs between the two runs.
for side in L W; do
  eval "dir=\$$side"
  mkdir -p "$dir/records"
  for out in "$dir"/out-*; do
    [ -d "$out" ] || continue
    name=$(basename "$out" | sed 's/^out-f_[0-9]*_/out-f_TIME_/')
    cp -r "$out" "$dir/records/$name"
  done
done
if ! diff -r "$L/records" "$W/records" >"$WORK/records.diff"; then
  echo "DIFFERENT records:"
  cat "$WORK/records.diff"
  failed=1
fi
count=$(find "$L/records" -name '*.json' | wc -l)
[ "$count" -gt 0 ] || { echo "DIFFERENT: the Linux program wrote no record"; failed=1; }

# Log lines: without their times; the Windows paths as Linux writes them (a
# backslash is doubled inside a quoted message), the command file's start
# time as TIME. The lines of concurrent runs (-f, -df) interleave in any
# order: compared sorted.
normalise() {
  sed -e 's/^time="[^"]*" //' -e 's/out-f_[0-9]*_/out-f_TIME_/g' -e 's/\\\\/\//g' \
    -e 's/azure-discovery\.exe/azure-discovery/g' "$1" | sort
}
# same_lines WHAT LINUX_FILE WINDOWS_FILE: the two logs' lines compared.
same_lines() {
  normalise "$2" >"$2.lines"
  normalise "$3" >"$3.lines"
  if ! diff "$2.lines" "$3.lines" >"$WORK/diff"; then
    echo "DIFFERENT $1 (< Linux, > Windows):"
    cat "$WORK/diff"
    failed=1
  fi
}
for name in listing full single multiple commands logfile missing; do
  if [ "$(cat "$L/$name.status")" != "$(cat "$W/$name.status")" ]; then
    echo "DIFFERENT status of $name: Linux $(cat "$L/$name.status"), Windows $(cat "$W/$name.status")"
    failed=1
  fi
  same_lines "log of $name" "$L/$name.err" "$W/$name.err"
done
same_lines "log file of -l" "$L/logs-ö/run.log" "$W/logs-ö/run.log"

if [ "$failed" -ne 0 ]; then
  KEEP=1
  exit 1
fi
echo "compare_under_wine.sh: $count records, 7 runs and the -l log file alike on Linux and under Wine"
