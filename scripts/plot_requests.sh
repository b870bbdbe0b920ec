#!/bin/sh
# Draws one run's requests over time as an SVG, from the simulator's request
# log (azure-sim --request-log, or bench-work/<run>/requests.jsonl of the
# benchmark): requests in flight, cumulative answers and reads served, and,
# given a read budget, its bound (capacity + rate x seconds) as a line, so
# that one sees at once whether the run kept to it.
# Usage: plot_requests.sh LOG.jsonl OUT.svg [CAPACITY RATE_PER_SECOND]
# Installs gnuplot (gnuplot-nox, Debian 12) when it is missing.
set -eu
if [ $# -ne 2 ] && [ $# -ne 4 ]; then
  echo "usage: $0 LOG.jsonl OUT.svg [CAPACITY RATE_PER_SECOND]" >&2
  exit 2
fi
log=$1 out=$2 capacity=${3:-0} rate=${4:-0}
[ -s "$log" ] || { echo "$0: no requests in $log" >&2; exit 1; }

if ! command -v gnuplot >/dev/null 2>&1; then
  . "$(dirname "$0")/packages.sh"
  install_missing gnuplot-nox
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# Two step series, times in seconds from the first request:
#   inflight.dat  time  requests in flight after that moment
#   answers.dat   time  answers so far  reads answered 200 so far  429s so far
python3 - "$log" "$tmp" <<'PY'
import json, sys
log, tmp = sys.argv[1], sys.argv[2]
requests = []
with open(log) as f:
    for line in f:
        line = line.strip()
        if line:
            requests.append(json.loads(line))
t0 = min(r["startMs"] for r in requests)
events = []   # (time, +1 start / -1 end, request)
for r in requests:
    start = (r["startMs"] - t0) / 1000.0
    end = start + r["durationMs"] / 1000.0
    events.append((start, 1, r))
    events.append((end, -1, r))
# At the same instant answers go before new starts: the peak is not overstated.
events.sort(key=lambda e: (e[0], e[1]))
inflight = answers = served = throttled = 0
with open(tmp + "/inflight.dat", "w") as fi, open(tmp + "/answers.dat", "w") as fa:
    fi.write("0 0\n")
    fa.write("0 0 0 0\n")
    for t, kind, r in events:
        inflight += kind
        fi.write(f"{t:.4f} {inflight}\n")
        if kind < 0:
            answers += 1
            if r.get("operation") != "Token":
                if r.get("status") == 200:
                    served += 1
                elif r.get("status") == 429:
                    throttled += 1
            fa.write(f"{t:.4f} {answers} {served} {throttled}\n")
with open(tmp + "/summary", "w") as f:
    f.write(f"{events[-1][0]:.4f} {len(requests)} {served} {throttled}\n")
PY

read -r seconds total served throttled < "$tmp/summary"
cat > "$tmp/plot.gp" <<GP
set terminal svg size 1000,600 dynamic font "sans,12" background rgb "white"
set output "$out"
set title sprintf("%d requests in %.1f s: %d reads served, %d refused with 429", $total, $seconds, $served, $throttled)
set xlabel "seconds since the first request"
set ylabel "answers so far"
set y2label "requests in flight"
set xrange [0:$seconds]
set yrange [0:*]
set y2range [0:*]
set ytics nomirror
set y2tics
set key left top
set grid
capacity = $capacity
rate = $rate
bound(x) = capacity + rate * x
plot "$tmp/answers.dat" using 1:2 with steps lw 2 lc rgb "#1f77b4" title "answers", \\
     "$tmp/answers.dat" using 1:3 with steps lw 2 lc rgb "#2ca02c" title "reads answered 200", \\
     (rate > 0 ? bound(x) : 1/0) with lines dt 2 lw 2 lc rgb "#d62728" \\
       title sprintf("read budget: %g + %g/s", capacity, rate), \\
     "$tmp/inflight.dat" using 1:2 axes x1y2 with steps lw 1 lc rgb "#ff7f0e" title "requests in flight"
GP
gnuplot "$tmp/plot.gp"
echo "$out: $total requests over ${seconds} s"
