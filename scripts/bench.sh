#!/bin/sh
# The discovery benchmark: the real program against the simulator, in the
# latency-bound and the throttle-bound regime, with one summary table at the
# end (about nine minutes, 100,000 VMs included, on the shared two-core build
# machine under load), and the same full discovery over http and over https.
# Arguments go to the driver, for example --only latency, --only scale (the
# 20,000- and 100,000-VM rows), --only throttle or --only tls.
#
# AZD_BENCH_PEER=DIR adds the peer's row (--peer DIR: the folder of the
# JavaScript SDK client to measure against, copied into the work directory
# and installed there with npm ci), e.g. --only peer.
#
# --plot FILE.svg (first argument) also draws the throttle-bound run's
# requests over time (scripts/plot_requests.sh) with the read budget's bound;
# without --only it runs only that regime (about 75 s).
set -eu
cd "$(dirname "$0")/.."
plot=""
if [ "${1:-}" = "--plot" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 --plot FILE.svg [driver arguments]" >&2; exit 2; }
  plot=$2
  shift 2
  only="" prev=""
  for a in "$@"; do
    [ "$prev" = "--only" ] && only=$a
    prev=$a
  done
  case "$only" in
    "") set -- --only throttle "$@" ;;
    throttle) ;;
    *) echo "$0: --plot draws the throttle-bound run; it cannot go with --only $only" >&2; exit 2 ;;
  esac
fi
./scripts/setup.sh azure-discovery azure-sim discovery_bench
if [ -n "${AZD_BENCH_PEER:-}" ]; then
  set -- --peer "$AZD_BENCH_PEER" "$@"
fi
if [ -z "$plot" ]; then
  exec build/bench/discovery_bench "$@"
fi
build/bench/discovery_bench "$@"
# The driver's work directory unless --work named another.
work=build/bench-work
prev=""
for a in "$@"; do
  [ "$prev" = "--work" ] && work=$a
  prev=$a
done
./scripts/plot_requests.sh "$work/throttle/requests.jsonl" "$plot" 250 25
