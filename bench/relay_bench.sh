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
# Prints a Markdown table and writes it to docs/bench/relay.md.
#
# Settings (environment): TRIALS (5), BYTES (1073741824), ROUND_TRIPS (20000), PORT_WAIT_SECONDS
# (300: how long to wait for 45510 to be free when other tests use it), ORVANE_HELPER_BIN and
# RELAY_LOAD_BIN (executables to use instead of building build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

TRIALS=${TRIALS:-5}
BYTES=${BYTES:-1073741824}
ROUND_TRIPS=${ROUND_TRIPS:-20000}
PORT_WAIT_SECONDS=${PORT_WAIT_SECONDS:-300}
for setting in TRIALS BYTES ROUND_TRIPS PORT_WAIT_SECONDS; do
  value=${!setting}
  if ! [[ $value =~ ^[0-9]+$ ]]; then
    echo "$setting must be a whole number (got '$value')" >&2
    exit 2
  fi
done
if ((TRIALS < 1 || TRIALS > 50 || BYTES < 1048576 || BYTES > 17179869184 ||
  ROUND_TRIPS < 100 || ROUND_TRIPS > 1000000 || PORT_WAIT_SECONDS > 3600)); then
  echo "TRIALS 1..50, BYTES 1 MiB..16 GiB, ROUND_TRIPS 100..1000000, PORT_WAIT_SECONDS up to 3600" >&2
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
TARGET_PORT=8083
RUN_TIMEOUT=300  # seconds for one load run; relay_load also gives up after 30 s without progress

bash scripts/install-deps socat haproxy curl iproute2

scratch=$(mktemp -d /tmp/orvane-relay-bench.XXXXXX)
helper_pid=""
haproxy_pid=""

stop_process() {  # pid: SIGTERM, a bounded wait, then SIGKILL
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_process "$helper_pid"
  helper_pid=""
  stop_process "$haproxy_pid"
  haproxy_pid=""
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

listening() {  # port
  [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

wait_listening() {  # port pid: until listening, the process gone, or 10 s
  local i
  for ((i = 0; i < 100; i++)); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The programs: built unless given; private copies, so a rebuild meanwhile changes nothing.
if [ -z "${ORVANE_HELPER_BIN:-}" ] || [ -z "${RELAY_LOAD_BIN:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvane_helper relay_load >/dev/null
fi
cp "${ORVANE_HELPER_BIN:-build/release/daemon/orvane_helper}" "$scratch/orvane_helper"
cp "${RELAY_LOAD_BIN:-build/release/bench/relay_load}" "$scratch/relay_load"

start_helper() {
  local waited=0
  while listening "$HELPER_PORT"; do
    if ((waited >= PORT_WAIT_SECONDS)); then
      echo "port $HELPER_PORT is still taken after ${PORT_WAIT_SECONDS} s; not running" >&2
      exit 1
    fi
    ((waited == 0)) && echo "port $HELPER_PORT is in use (another test?): waiting for it" >&2
    sleep 5
    waited=$((waited + 5))
  done
  "$scratch/orvane_helper" >"$scratch/helper.out" 2>"$scratch/helper.err" &
  helper_pid=$!
  if ! wait_listening "$HELPER_PORT" "$helper_pid"; then
    echo "the helper did not start listening:" >&2
    cat "$scratch/helper.out" "$scratch/helper.err" >&2
    exit 1
  fi
}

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
load_after=$(uptime)
echo "load after: $load_after"

table=$(python3 - "$scratch/results.tsv" <<'EOF'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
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
EOF
)

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
report=$(
  cat <<EOF
# Relay against direct loopback, socat and haproxy

Made by \`bench/relay_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit, on a machine with
$(nproc) cores shared with other work. $TRIALS trials, the peers' order rotated per trial; medians
over the trials. $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/socat \1/p'),
$(haproxy -v 2>/dev/null | sed -n '1s/^HAProxy version \([^ ]*\).*/haproxy \1/p') in TCP mode with
default settings (no splicing). Load before: \`${load_before# }\`; after: \`${load_after# }\`.

CPU per GB is the relaying process's user and system time over a run (clock ticks, or the
shell's child times for the one-shot socat) divided by the bytes moved; on loopback the kernel's
work for both ends of each hop lands partly on the sender, so it is a coarse but fair comparison.
$table
EOF
)
mkdir -p docs/bench
echo "$report" >docs/bench/relay.md
echo
echo "$report"
echo
echo "written to docs/bench/relay.md"
