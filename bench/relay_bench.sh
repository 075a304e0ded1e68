#!/usr/bin/env bash
# The relay against its peers, side by side in one run, on loopback only.
#
# Five ways of carrying one TCP connection from a client to a target are measured with the same
# load generator (bench/relay_load.cpp, which plays both client and target):
#   direct   the client connects straight to the target: the physical limit of this machine;
#   helper   the release helper (127.0.0.1:45510), one relay requested per run with curl POST
#            "/wsproxy", target HOST:8083;
#   socat    socat -b 8192 (8192-byte buffers like the relay), one-shot, started per run;
#   haproxy  haproxy in TCP mode, default settings (no splicing), one process for the whole run;
#   haproxy-8k  the same with tune.bufsize 8192: the relay's own buffer budget per direction.
# Each trial measures, for every peer in turn (the order rotated per trial): 1 GiB one way,
# 1 GiB each way at once, and the round trip of 64-byte ping-pongs. Reported are medians over the
# trials of the throughput (and its ratio to direct), the relaying process's CPU seconds per GB
# moved (user + system time from /proc/PID/stat; for socat from the shell's child times), and
# the median round trip. The helper runs only while this script does.
#
# Two more sections measure the helper alone:
#   relay cycles   CYCLE_CLIENTS clients in parallel, each repeating: POST "/wsproxy" (one
#                  keep-alive control connection per client), connect to the relay, 64 bytes each
#                  way, close; TRIALS runs of CYCLE_SECONDS seconds (after 1 s of warm-up),
#                  reported as cycles per second, cycle time and the helper's CPU per cycle;
#   memory         on a freshly started helper, HOLD_RELAYS relays opened one after another, each
#                  carrying 32 KiB each way (so both 8 KiB copy buffers are filled) and held open
#                  mid-copy; the growth of the helper's VmRSS per relay, and beyond its buffers.
#
# Prints Markdown tables and writes them to docs/bench/relay.md, the charted medians beside it as
# docs/bench/relay.csv and their chart as docs/bench/relay.png (bench/plot_charts.sh, gnuplot).
#
# Settings (environment): TRIALS (5), BYTES (1073741824), ROUND_TRIPS (20000), CYCLE_CLIENTS (50),
# CYCLE_SECONDS (10), HOLD_RELAYS (500; 0 skips the memory section), PORT_WAIT_SECONDS (300: how
# long to wait for 45510 to be free when other tests use it), REPORT_FILE (docs/bench/relay.md;
# the .csv and .png beside it), ORVANE_HELPER_BIN and RELAY_LOAD_BIN (executables to use instead
# of building build/release), PEERS (all five, space-separated) and MODES ("one-way both-ways
# ping-pong") to measure fewer. The tables and chart are made by bench/relay_report.py.
set -euo pipefail
cd "$(dirname "$0")/.."

TRIALS=${TRIALS:-5}
BYTES=${BYTES:-1073741824}
ROUND_TRIPS=${ROUND_TRIPS:-20000}
CYCLE_CLIENTS=${CYCLE_CLIENTS:-50}
CYCLE_SECONDS=${CYCLE_SECONDS:-10}
HOLD_RELAYS=${HOLD_RELAYS:-500}
PORT_WAIT_SECONDS=${PORT_WAIT_SECONDS:-300}
PEERS=${PEERS:-direct helper socat haproxy haproxy-8k}
MODES=${MODES:-one-way both-ways ping-pong}
for peer in $PEERS; do
  case $peer in direct | helper | socat | haproxy | haproxy-8k) ;;
    *) echo "PEERS: unknown peer '$peer'" >&2 && exit 2 ;;
  esac
done
for mode in $MODES; do
  case $mode in one-way | both-ways | ping-pong) ;;
    *) echo "MODES: unknown mode '$mode'" >&2 && exit 2 ;;
  esac
done
if [ -z "${PEERS// /}" ] || [ -z "${MODES// /}" ]; then
  echo "PEERS and MODES must not be empty" >&2
  exit 2
fi
report_file=${REPORT_FILE:-docs/bench/relay.md}
data_file=${report_file%.md}.csv
chart_file=${report_file%.md}.png
for setting in TRIALS BYTES ROUND_TRIPS CYCLE_CLIENTS CYCLE_SECONDS HOLD_RELAYS PORT_WAIT_SECONDS; do
  value=${!setting}
  if ! [[ $value =~ ^[0-9]+$ ]]; then
    echo "$setting must be a whole number (got '$value')" >&2
    exit 2
  fi
done
if ((TRIALS < 1 || TRIALS > 50 || BYTES < 1048576 || BYTES > 17179869184 ||
  ROUND_TRIPS < 100 || ROUND_TRIPS > 1000000 || CYCLE_CLIENTS < 1 || CYCLE_CLIENTS > 500 ||
  CYCLE_SECONDS < 1 || CYCLE_SECONDS > 120 || HOLD_RELAYS > 900 || PORT_WAIT_SECONDS > 3600)); then
  echo "TRIALS 1..50, BYTES 1 MiB..16 GiB, ROUND_TRIPS 100..1000000, CYCLE_CLIENTS 1..500," \
    "CYCLE_SECONDS 1..120, HOLD_RELAYS up to 900, PORT_WAIT_SECONDS up to 3600" >&2
  exit 2
fi

HELPER_PORT=45510
SOCAT_PORT=18302
HAPROXY_PORT=18301
HAPROXY_8K_PORT=18303
# One target address per peer, so connections one leaves in TIME_WAIT never meet another's.
DIRECT_TARGET=127.0.0.231
HELPER_TARGET=127.0.0.232
HAPROXY_TARGET=127.0.0.233
SOCAT_TARGET=127.0.0.234
CYCLE_TARGET=127.0.0.235
HOLD_TARGET=127.0.0.236
HAPROXY_8K_TARGET=127.0.0.237
TARGET_PORT=8083
RUN_TIMEOUT=300  # seconds for one load run; relay_load also gives up after 30 s without progress

bash scripts/install-deps socat haproxy curl iproute2 python3 gnuplot-nox

scratch=$(mktemp -d /tmp/orvane-relay-bench.XXXXXX)
helper_pid=""
haproxy_pid=""
haproxy_8k_pid=""

source bench/helper_process.sh  # (the working folder is the project root by now)

cleanup() {
  stop_process "$helper_pid"
  helper_pid=""
  stop_process "$haproxy_pid"
  haproxy_pid=""
  stop_process "$haproxy_8k_pid"
  haproxy_8k_pid=""
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# The programs: built unless given; private copies, so a rebuild meanwhile changes nothing.
copy_helper_and_relay_load


# Seconds from bash's "times" line of child times ("0m1.234s 0m0.567s"): user + system.
child_seconds() {
  awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, part, "m"); sub("s", "", part[2]); total += part[1] * 60 + part[2] }
    printf "%.3f", total
  }' "$1"
}

load_options() {  # mode
  if [ "$1" = ping-pong ]; then echo "--round-trips $ROUND_TRIPS"; else echo "--bytes $BYTES"; fi
}

# One run; appends "mode peer trial seconds bytes cpu_seconds(or -) rtt_us(or -)".
run_one() {  # mode peer trial
  local mode=$1 peer=$2 trial=$3 line cpu="-" port
  case $peer in
    direct)
      line=$(timeout "$RUN_TIMEOUT" "$scratch/relay_load" "$mode" $(load_options "$mode") \
        --target "$DIRECT_TARGET:$TARGET_PORT" --entry "$DIRECT_TARGET:$TARGET_PORT")
      ;;
    helper)
      port=$(curl -s --max-time 5 -X POST -H 'Content-Type: application/json' \
        -d "{\"host\": \"$HELPER_TARGET\"}" "http://127.0.0.1:$HELPER_PORT/wsproxy" |
        sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p')
      if [ -z "$port" ]; then
        echo "the helper gave no relay port (is POST /wsproxy wired to the relay?)" >&2
        exit 1
      fi
      line=$(timeout "$RUN_TIMEOUT" "$scratch/relay_load" "$mode" $(load_options "$mode") \
        --target "$HELPER_TARGET:$TARGET_PORT" --entry "127.0.0.1:$port" --pid "$helper_pid")
      ;;
    haproxy)
      line=$(timeout "$RUN_TIMEOUT" "$scratch/relay_load" "$mode" $(load_options "$mode") \
        --target "$HAPROXY_TARGET:$TARGET_PORT" --entry "127.0.0.1:$HAPROXY_PORT" --pid "$haproxy_pid")
      ;;
    haproxy-8k)
      line=$(timeout "$RUN_TIMEOUT" "$scratch/relay_load" "$mode" $(load_options "$mode") \
        --target "$HAPROXY_8K_TARGET:$TARGET_PORT" --entry "127.0.0.1:$HAPROXY_8K_PORT" \
        --pid "$haproxy_8k_pid")
      ;;
    socat)
      if listening "$SOCAT_PORT"; then
        echo "port $SOCAT_PORT is in use; socat needs it" >&2
        exit 1
      fi
      # One-shot socat ends with its connection, so its CPU time is read as the shell's child time.
      (
        socat -b 8192 "TCP-LISTEN:$SOCAT_PORT,bind=127.0.0.1,reuseaddr" \
          "TCP:$SOCAT_TARGET:$TARGET_PORT" 2>"$scratch/socat.err" || true
        times >"$scratch/socat.times"
      ) &
      local socat_shell=$!
      if ! wait_listening "$SOCAT_PORT" "$socat_shell"; then
        echo "socat did not start listening:" >&2
        cat "$scratch/socat.err" >&2
        exit 1
      fi
      line=$(timeout "$RUN_TIMEOUT" "$scratch/relay_load" "$mode" $(load_options "$mode") \
        --target "$SOCAT_TARGET:$TARGET_PORT" --entry "127.0.0.1:$SOCAT_PORT")
      local i
      for ((i = 0; i < 200; i++)); do
        kill -0 "$socat_shell" 2>/dev/null || break
        sleep 0.05
      done
      stop_process "$socat_shell"
      cpu=$(child_seconds "$scratch/socat.times")
      ;;
  esac
  line=$(grep '^RESULT ' <<<"$line" || true)
  if [ -z "$line" ]; then
    echo "relay_load gave no result for $peer ($mode, trial $trial)" >&2
    exit 1
  fi
  set -- $line
  local seconds=$2 bytes=$3 ticks=$4 hz=$5 rtt=$6
  if [ "$cpu" = "-" ] && ((ticks >= 0)); then
    cpu=$(awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }')
  fi
  [ "$mode" = ping-pong ] || rtt="-"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mode" "$peer" "$trial" "$seconds" "$bytes" "$cpu" "$rtt" \
    >>"$scratch/results.tsv"
  if [ "$mode" = ping-pong ]; then
    printf '  %-9s %-8s trial %d: median round trip %8.1f us\n' "$mode" "$peer" "$trial" "$rtt"
  else
    printf '  %-9s %-8s trial %d: %6.3f GB/s  CPU %s s\n' "$mode" "$peer" "$trial" \
      "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.3f", b / s / 1e9 }')" "$cpu"
  fi
}

start_haproxy "$HAPROXY_PORT" "$HAPROXY_TARGET"
haproxy_pid=$started_pid
start_haproxy "$HAPROXY_8K_PORT" "$HAPROXY_8K_TARGET" 8192
haproxy_8k_pid=$started_pid
start_helper
load_before=$(uptime)
echo "load before: $load_before"

: >"$scratch/results.tsv"
read -r -a peers <<<"$PEERS"
read -r -a modes <<<"$MODES"
for ((trial = 1; trial <= TRIALS; trial++)); do
  echo "trial $trial"
  # Rotate who goes first, so a drift in the machine's load favours nobody.
  shift_by=$(((trial - 1) % ${#peers[@]}))
  order=("${peers[@]:$shift_by}" "${peers[@]:0:$shift_by}")
  for mode in "${modes[@]}"; do
    for peer in "${order[@]}"; do
      run_one "$mode" "$peer" "$trial"
    done
  done
done
load_copying=$(uptime)
echo "load after the copying runs: $load_copying"

# Relay cycles: the helper alone, on the helper that ran the copying runs.
: >"$scratch/cycles.tsv"
echo "relay cycles, $CYCLE_CLIENTS clients in parallel"
for ((trial = 1; trial <= TRIALS; trial++)); do
  line=$(timeout $((CYCLE_SECONDS + 90)) "$scratch/relay_load" cycles \
    --control "127.0.0.1:$HELPER_PORT" --target "$CYCLE_TARGET:$TARGET_PORT" \
    --clients "$CYCLE_CLIENTS" --seconds "$CYCLE_SECONDS" --warm-up 1 --pid "$helper_pid" |
    grep '^CYCLES ' || true)
  if [ -z "$line" ] || ! kill -0 "$helper_pid" 2>/dev/null; then
    echo "relay_load gave no cycle result (trial $trial)" >&2
    exit 1
  fi
  set -- $line
  # seconds cycles busy median_ms p99_ms ticks hz
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$trial" "$2" "$3" "$4" "$5" "$6" "$7" "$8" \
    >>"$scratch/cycles.tsv"
  printf '  trial %d: %8.0f cycles/s  median %6.2f ms  p99 %6.2f ms  busy answers %d\n' "$trial" \
    "$(awk -v n="$3" -v s="$2" 'BEGIN { print n / s }')" "$5" "$6" "$4"
done
load_cycles=$(uptime)
echo "load after the relay cycles: $load_cycles"

# Memory: on a freshly started helper.
hold_line=""
if ((HOLD_RELAYS > 0)); then
  echo "memory: $HOLD_RELAYS relays held open mid-copy on a freshly started helper"
  stop_process "$helper_pid"
  helper_pid=""
  start_helper
  hold_line=$(timeout 300 "$scratch/relay_load" hold --control "127.0.0.1:$HELPER_PORT" \
    --target "$HOLD_TARGET:$TARGET_PORT" --relays "$HOLD_RELAYS" --pid "$helper_pid" |
    grep '^HOLD ' || true)
  if [ -z "$hold_line" ]; then
    echo "relay_load gave no memory result" >&2
    exit 1
  fi
  echo "  $hold_line"
fi
load_after=$(uptime)
echo "load after: $load_after"

mkdir -p "$(dirname "$report_file")"
table=$(python3 bench/relay_report.py "$scratch/results.tsv" "$scratch/cycles.tsv" "$data_file" \
  "$CYCLE_CLIENTS" "$CYCLE_SECONDS" "$hold_line")
# The chart plots the throughput of both copying modes; a run without either keeps to the tables.
if [[ " $MODES " == *" one-way "* && " $MODES " == *" both-ways "* ]]; then
  bash bench/plot_charts.sh relay "$data_file" "$chart_file"
fi

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
report=$(
  cat <<EOF
# Relay against direct loopback, socat and haproxy

Made by \`bench/relay_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, on a machine with
$(nproc) cores shared with other work. $TRIALS trials, the peers' order rotated per trial; medians
over the trials; ratios are medians of the per-trial ratios with their range. $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/socat \1/p'),
$(haproxy -v 2>/dev/null | sed -n '1s/^HAProxy version \([^ ]*\).*/haproxy \1/p') in TCP mode with
default settings (no splicing) and with \`tune.bufsize 8192\` (haproxy-8k). Load before: \`${load_before# }\`; after the copying runs:
\`${load_copying# }\`; after the relay cycles: \`${load_cycles# }\`; at the end: \`${load_after# }\`.

CPU per GB is the relaying process's user and system time over a run (clock ticks, or the
shell's child times for the one-shot socat) divided by the bytes moved; on loopback the kernel's
work for both ends of each hop lands partly on the sender, so it is a coarse but fair comparison.

![Throughput one way and both ways, and round trip, for direct, helper, socat and haproxy]($(basename "$chart_file"))

The medians charted are also in [$(basename "$data_file")]($(basename "$data_file")).
$table
EOF
)
echo "$report" >"$report_file"
echo
echo "$report"
echo
echo "written to $report_file, $data_file and $chart_file"
