#!/bin/sh
# The main job, end to end, against the Azure simulator: builds the program,
# starts the simulator with the demo subscription on a free loopback port,
# runs a full discovery into out/, re-discovers two machines by VM ID through
# the cache (-d and -df) into out/by-id/, shows what was written, and stops
# the simulator, also when a step fails.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

echo "== Installing what is missing and building the program and the simulator"
./scripts/setup.sh azure-discovery azure-sim

WORK=$(mktemp -d "${TMPDIR:-/tmp}/azure-demo.XXXXXX")
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== Starting the Azure simulator with tools/azure-sim/scenarios/demo.json, over HTTPS"
# It makes a CA of its own at start and writes its certificate to ca.pem
# before it prints its address.
build/azure-sim --scenario tools/azure-sim/scenarios/demo.json --port 0 --tls --ca-out "$WORK/ca.pem" \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
URL=""
tries=0
while [ -z "$URL" ]; do
  URL=$(grep -o 'https://127\.0\.0\.1:[0-9]*' "$WORK/sim.out" 2>/dev/null | head -n 1 || true)
  [ -n "$URL" ] && break
  if ! kill -0 "$SIM_PID" 2>/dev/null || [ "$tries" -ge 100 ]; then
    echo "the simulator did not start:" >&2
    cat "$WORK/sim.err" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
echo "   listening on $URL"

echo "   its CA certificate is $WORK/ca.pem"

# The program signs in and reads Resource Manager where these point, and
# trusts the simulator's CA as it would a company's: through SSL_CERT_FILE.
AZURE_AUTHORITY_HOST=$URL
AZURE_RESOURCE_MANAGER_ENDPOINT=$URL
# CURL_CA_BUNDLE, which some machines set for every program, would win over it.
SSL_CERT_FILE="$WORK/ca.pem"
export AZURE_AUTHORITY_HOST AZURE_RESOURCE_MANAGER_ENDPOINT SSL_CERT_FILE
unset CURL_CA_BUNDLE

# The demo principal of the simulator; the file stays private to this user.
CREDENTIALS="$WORK/credentials.json"
(
  umask 077
  cat >"$CREDENTIALS" <<'EOF'
{
	"CredentialsLabel": "demo",
	"TenantID": "7a3c1f0e-5b2d-4e8a-9c61-2f4d8b0e1a93",
	"ClientID": "5d9e2b71-8c4a-4f36-a0d2-1e7b9c3f5a68",
	"ClientSecret": "sim-demo-secret",
	"SubscriptionID": "3f2b8c1d-6e4a-4b9f-8d27-5c1e0a9b7f42"
}
EOF
)

rm -rf out
mkdir -p out/by-id

echo
echo "== Full discovery: build/azure-discovery -c credentials.json -o out"
build/azure-discovery -c "$CREDENTIALS" -o out

# Two of the machines just found, by VM ID.
set -- $(ls out | grep '\.json$' | sed 's/\.json$//' | head -n 2)
if [ $# -lt 2 ]; then
  echo "the full discovery wrote fewer than two records" >&2
  exit 1
fi
FIRST=$1
SECOND=$2

echo
echo "== One machine by VM ID through the cache: -d $FIRST -o out/by-id"
build/azure-discovery -c "$CREDENTIALS" -d "$FIRST" -o out/by-id

printf '%s\n%s' "$FIRST" "$SECOND" >out/ids.txt
echo
echo "== Two machines by VM ID through the cache: -df out/ids.txt -o out/by-id"
build/azure-discovery -c "$CREDENTIALS" -df out/ids.txt -o out/by-id

echo
echo "== What was written"
echo "out/ ($(ls out/*.json | wc -l) device records):"
ls -l out/*.json | awk '{printf "  %8d  %s\n", $5, $NF}'
echo "out/by-id/:"
ls -l out/by-id/*.json | awk '{printf "  %8d  %s\n", $5, $NF}'
echo
echo "out/by-id/$FIRST.json:"
cat "out/by-id/$FIRST.json"
echo
echo
echo "Cache rows for the label 'demo' in build/cache.db (VM ID | resource group | VM name):"
sqlite3 -separator ' | ' build/cache.db \
  "SELECT Id, Region, Spare FROM Discovery WHERE Label = 'demo' ORDER BY Region, Spare"
echo
echo "Done. The records are in $ROOT/out."
