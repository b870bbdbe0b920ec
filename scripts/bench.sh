#!/bin/sh
# The discovery benchmark: the real program against the simulator, in the
# latency-bound and the throttle-bound regime, with one summary table at the
# end (about two and a half minutes). Arguments go to the driver, for example
# --only latency or --only throttle.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --build build --target azure-discovery discovery_bench
exec build/bench/discovery_bench "$@"
