#!/usr/bin/env bash
# The relay against its peers, side by side in one run, on loopback only.
#
# Four ways of carrying one TCP connection from a client to a target are measured with the same
# load generator (bench/relay_load.cpp, which plays both client and target):
#   direct   the client connects straight to the target: the physical limit of this machine;
#   helper   the release helper (127.0.0.1:45510), one relay requested per run with curl POST
#            "/wsproxy", target HOST:8083;
#   socat    socat -b 8192 (8192-byte buffers like the relay), one-shot, started per run;
#   haproxy  haproxy in TCP mode, default settings (no splicing), one process for the whole run.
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
# docs/bench/relay.csv and their chart as docs/bench/relay.png (bench/plot-charts.sh, gnuplot).
#
# Settings (environment): TRIALS (5), BYTES (1073741824), ROUND_TRIPS (20000), CYCLE_CLIENTS (50),
# CYCLE_SECONDS (10), HOLD_RELAYS (500; 0 skips the memory section), PORT_WAIT_SECONDS (300: how
# long to wait for 45510 to be free when other tests use it), REPORT_FILE (docs/bench/relay.md;
# the .csv and .png beside it), ORVANE_HELPER_BIN and RELAY_LOAD_BIN (executables to use instead
# of building build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

TRIALS=${TRIALS:-5}
BYTES=${BYTES:-1073741824}
ROUND_TRIPS=${ROUND_TRIPS:-20000}
CYCLE_CLIENTS=${CYCLE_CLIENTS:-50}
CYCLE_SECONDS=${CYCLE_SECONDS:-10}
HOLD_RELAYS=${HOLD_RELAYS:-500}
PORT_WAIT_SECONDS=${PORT_WAIT_SECONDS:-300}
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
# One target address per peer, so connections one leaves in TIME_WAIT never meet another's.
DIRECT_TARGET=127.0.0.231
HELPER_TARGET=127.0.0.232
HAPROXY_TARGET=127.0.0.233
SOCAT_TARGET=127.0.0.234
CYCLE_TARGET=127.0.0.235
HOLD_TARGET=127.0.0.236
TARGET_PORT=8083
RUN_TIMEOUT=300  # seconds for one load run; relay_load also gives up after 30 s without progress

bash scripts/install-deps socat haproxy curl iproute2 python3 gnuplot-nox

scratch=$(mktemp -d /tmp/orvane-relay-bench.XXXXXX)
helper_pid=""
haproxy_pid=""

source bench/helper-process.sh  # (the working folder is the project root by now)

cleanup() {
  stop_process "$helper_pid"
  helper_pid=""
  stop_process "$haproxy_pid"
  haproxy_pid=""
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# The programs: built unless given; private copies, so a rebuild meanwhile changes nothing.
if [ -z "${ORVANE_HELPER_BIN:-}" ] || [ -z "${RELAY_LOAD_BIN:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvane_helper relay_load >/dev/null
fi
cp "${ORVANE_HELPER_BIN:-build/release/daemon/orvane_helper}" "$scratch/orvane_helper"
cp "${RELAY_LOAD_BIN:-build/release/bench/relay_load}" "$scratch/relay_load"


start_haproxy() {
  if listening "$HAPROXY_PORT"; then
    echo "port $HAPROXY_PORT is in use; haproxy needs it" >&2
    exit 1
  fi
  cat >"$scratch/haproxy.cfg" <<EOF
global
  maxconn 1000
defaults
  mode tcp
  timeout connect 10s
  timeout client 300s
  timeout server 300s
frontend relay
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend target
backend target
  server target $HAPROXY_TARGET:$TARGET_PORT
EOF
  haproxy -db -f "$scratch/haproxy.cfg" >"$scratch/haproxy.out" 2>&1 &
  haproxy_pid=$!
  if ! wait_listening "$HAPROXY_PORT" "$haproxy_pid"; then
    echo "haproxy did not start listening:" >&2
    cat "$scratch/haproxy.out" >&2
    exit 1
  fi
}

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

start_haproxy
start_helper
load_before=$(uptime)
echo "load before: $load_before"

: >"$scratch/results.tsv"
peers=(direct helper socat haproxy)
for ((trial = 1; trial <= TRIALS; trial++)); do
  echo "trial $trial"
  # Rotate who goes first, so a drift in the machine's load favours nobody.
  order=("${peers[@]:$(((trial - 1) % 4))}" "${peers[@]:0:$(((trial - 1) % 4))}")
  for mode in one-way both-ways ping-pong; do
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
table=$(python3 - "$scratch/results.tsv" "$scratch/cycles.tsv" "$data_file" "$CYCLE_CLIENTS" \
  "$CYCLE_SECONDS" "$hold_line" <<'EOF'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
cycles = [line.rstrip("\n").split("\t") for line in open(sys.argv[2]) if line.strip()]
data_file, cycle_clients, cycle_seconds, hold_line = sys.argv[3:7]
peers = ["direct", "helper", "socat", "haproxy"]
def runs(mode, peer):
    return {int(r[2]): r for r in rows if r[0] == mode and r[1] == peer}
def gbps(r): return int(r[4]) / float(r[3]) / 1e9
def cpu_per_gb(r): return float(r[5]) / (int(r[4]) / 1e9) if r[5] != "-" else None
def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
def fmt(value, spec): return "n/a" if value is None else format(value, spec)

for mode, title in (("one-way", "1 GiB one way"),
                    ("both-ways", "1 GiB each way at once (GB/s counts the bytes of both directions)")):
    print(f"\n### Throughput, {title}\n")
    print("| peer | GB/s | / direct | helper / peer (median of trial ratios) | CPU s per GB |")
    print("| --- | ---: | ---: | ---: | ---: |")
    direct = runs(mode, "direct")
    helper = runs(mode, "helper")
    for peer in peers:
        mine = runs(mode, peer)
        if not mine:
            continue
        speed = med(gbps(r) for r in mine.values())
        to_direct = med(gbps(mine[t]) / gbps(direct[t]) for t in mine if t in direct)
        helper_ratio = (med(gbps(helper[t]) / gbps(mine[t]) for t in mine if t in helper)
                        if peer != "helper" else None)
        cpu = med(cpu_per_gb(r) for r in mine.values())
        print(f"| {peer} | {fmt(speed, '.3f')} | {fmt(to_direct, '.2f')} | "
              f"{fmt(helper_ratio, '.2f')} | {fmt(cpu, '.2f')} |")

print("\n### Round trip of a 64-byte ping-pong (median per run, median over runs)\n")
print("| peer | round trip (us) | added over direct (us) |")
print("| --- | ---: | ---: |")
direct_rtt = med(float(r[6]) for r in runs("ping-pong", "direct").values())
for peer in peers:
    mine = runs("ping-pong", peer)
    if not mine:
        continue
    rtt = med(float(r[6]) for r in mine.values())
    added = rtt - direct_rtt if direct_rtt is not None and peer != "direct" else None
    print(f"| {peer} | {rtt:.1f} | {fmt(added, '.1f')} |")

# The chart's data: one line per peer.
with open(data_file, "w") as out:
    out.write("peer,one_way_gbps,both_ways_gbps,round_trip_us\n")
    for peer in peers:
        one = med(gbps(r) for r in runs("one-way", peer).values())
        both = med(gbps(r) for r in runs("both-ways", peer).values())
        rtt = med(float(r[6]) for r in runs("ping-pong", peer).values())
        out.write(f"{peer},{fmt(one, '.3f')},{fmt(both, '.3f')},{fmt(rtt, '.1f')}\n")

if cycles:
    print(f"\n### Relay cycles, {cycle_clients} clients in parallel\n")
    print("Each client repeats: POST \"/wsproxy\" on its keep-alive control connection, connect to "
          "the relay's port, send 64 bytes, read the 64 bytes the target echoes, close. "
          f"{len(cycles)} runs of {cycle_seconds} s after 1 s of warm-up; the load generator shares "
          "the 2 cores with the helper.\n")
    print("| relay cycles per second | cycle time, median / p99 (ms) | helper CPU per cycle (us) "
          "| busy answers (503) |")
    print("| ---: | ---: | ---: | ---: |")
    rates = [int(c[2]) / float(c[1]) for c in cycles]
    cpu = [int(c[6]) / int(c[7]) * 1e6 / int(c[2]) for c in cycles if int(c[6]) >= 0 and int(c[2]) > 0]
    rate = med(rates)
    verdict = "met" if rate >= 5000 else "missed"
    print(f"| {rate:,.0f} (range {min(rates):,.0f}-{max(rates):,.0f}; target at least 5,000: {verdict}) | "
          f"{med(float(c[4]) for c in cycles):.2f} / {med(float(c[5]) for c in cycles):.2f} | "
          f"{fmt(med(cpu), '.0f')} | {sum(int(c[3]) for c in cycles)} |")

if hold_line:
    _, relays, before, held, after, fds_before, fds_held = hold_line.split()
    relays, before, held, after = int(relays), int(before), int(held), int(after)
    per_relay = (held - before) / relays
    print(f"\n### Resident memory per copying relay\n")
    print(f"{relays} relays opened one after another on a freshly started helper (after 20 opened "
          "and closed to warm up), each carrying 32 KiB each way, so both of its 8 KiB copy "
          "buffers have been filled, then held open mid-copy. VmRSS from /proc/PID/status.\n")
    print("| | |")
    print("| --- | --- |")
    print(f"| helper descriptors before / with the relays | {fds_before} / {fds_held} |")
    print(f"| helper VmRSS before | {before} KiB |")
    print(f"| helper VmRSS with the relays held | {held} KiB |")
    print(f"| helper VmRSS after closing them | {after} KiB |")
    print(f"| growth per relay | {per_relay:.1f} KiB |")
    beyond = per_relay - 16
    print(f"| beyond its two 8 KiB buffers | {beyond:.1f} KiB (target under 24 KiB: "
          f"{'met' if beyond < 24 else 'missed'}) |")
EOF
)
bash bench/plot-charts.sh relay "$data_file" "$chart_file"

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
report=$(
  cat <<EOF
# Relay against direct loopback, socat and haproxy

Made by \`bench/relay_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, on a machine with
$(nproc) cores shared with other work. $TRIALS trials, the peers' order rotated per trial; medians
over the trials. $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/socat \1/p'),
$(haproxy -v 2>/dev/null | sed -n '1s/^HAProxy version \([^ ]*\).*/haproxy \1/p') in TCP mode with
default settings (no splicing). Load before: \`${load_before# }\`; after the copying runs:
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
