#!/usr/bin/env bash
# What the helper's confinement costs: two helper builds side by side in one run, typically one
# with the system-call filter and one without (an older commit built elsewhere), on the same load:
#   get        GET "/" over 50 keep-alive connections (wrk, 1 thread): requests per second
#   cycles     relay cycles (POST "/wsproxy", connect, 64 bytes each way, close), 10 clients:
#              cycles per second and the helper's CPU time per cycle
#   ping-pong  the median round trip of a 64-byte message through one relay
# TRIALS trials of SECONDS_PER_RUN seconds per build, the builds interleaved and their order
# alternated; printed are each trial and the median ratio (with filter / without).
#
# Must run in a network namespace of its own (it starts the helpers on 45510):
#   unshare -n -m --propagation private bash -c 'ip link set lo up; \
#     bash bench/confinement_cost.sh WITH_BINARY WITHOUT_BINARY'
# Settings: TRIALS (5), SECONDS_PER_RUN (4), RELAY_LOAD_BIN (build/release/bench/relay_load).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: $0 WITH_BINARY WITHOUT_BINARY" >&2; exit 2; }
TRIALS=${TRIALS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-4}
if ! [[ $TRIALS =~ ^[0-9]+$ && $SECONDS_PER_RUN =~ ^[0-9]+$ ]] || ((TRIALS < 1 || TRIALS > 50 ||
  SECONDS_PER_RUN < 1 || SECONDS_PER_RUN > 60)); then
  echo "TRIALS must be 1..50 and SECONDS_PER_RUN 1..60" >&2
  exit 2
fi
HELPER_PORT=45510
PORT_WAIT_SECONDS=0
bash scripts/install-deps wrk
scratch=$(mktemp -d /tmp/orvane-confinement-cost.XXXXXX)
helper_pid=""
source bench/helper_process.sh
cleanup() {
  stop_process "$helper_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp "$1" "$scratch/with" && cp "$2" "$scratch/without"
cp "${RELAY_LOAD_BIN:-build/release/bench/relay_load}" "$scratch/relay_load"

# One trial of one build: "requests/s cycles/s cpu-ms/cycle round-trip-us".
trial() {  # build
  cp "$scratch/$1" "$scratch/orvane_helper"
  start_helper
  local get cycles rt
  get=$(timeout $((SECONDS_PER_RUN + 30)) wrk -t1 -c50 -d"${SECONDS_PER_RUN}s" -s bench/wrk_report.lua \
    "http://127.0.0.1:$HELPER_PORT/" | awk '/^RESULT / { print $2 }')
  cycles=$(timeout 120 "$scratch/relay_load" cycles --control "127.0.0.1:$HELPER_PORT" \
    --target 127.0.0.242:8083 --clients 10 --seconds "$SECONDS_PER_RUN" --warm-up 1 \
    --pid "$helper_pid" | awk '/^CYCLES / { printf "%.0f %.4f", $3 / $2, $3 ? $7 / $8 * 1000 / $3 : 0 }')
  local port
  port=$(curl -s --max-time 5 -X POST -d '{"host": "127.0.0.240"}' \
    "http://127.0.0.1:$HELPER_PORT/wsproxy" | sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p')
  rt=$(timeout 120 "$scratch/relay_load" ping-pong --target 127.0.0.240:8083 \
    --entry "127.0.0.1:$port" --round-trips 20000 | awk '/^RESULT / { print $6 }')
  stop_process "$helper_pid"
  helper_pid=""
  echo "$get $cycles $rt"
}

printf '%-8s %5s %12s %10s %14s %14s\n' build trial "GET /s" "cycles/s" "cpu ms/cycle" "round trip us"
: >"$scratch/results"
for ((i = 1; i <= TRIALS; i++)); do
  order=(with without)
  ((i % 2 == 0)) && order=(without with)
  for build in "${order[@]}"; do
    read -r get cycles cpu rt < <(trial "$build")
    printf '%-8s %5d %12.0f %10s %14s %14s\n' "$build" "$i" "$get" "$cycles" "$cpu" "$rt"
    echo "$build $i $get $cycles $cpu $rt" >>"$scratch/results"
  done
done
# Median over trials of the per-trial ratio with/without, for each measure.
python3 - "$scratch/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    build, trial, *values = line.split()
    rows.setdefault(int(trial), {})[build] = [float(v) for v in values]
names = ["GET / per s", "cycles per s", "cpu ms per cycle", "round trip us"]
for k, name in enumerate(names):
    ratios = [r["with"][k] / r["without"][k] for r in rows.values() if r["without"][k] > 0]
    print(f"median ratio with/without  {name:18s} {statistics.median(ratios):.3f}" if ratios else f"{name}: no data")
PY
