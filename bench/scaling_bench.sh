#!/usr/bin/env bash
# How the helper scales with server cores, beside nginx and haproxy, on loopback only.
#
#   bash bench/scaling_bench.sh [HELPER_BINARY]     (QUICK=1 for a short run)
#
# For each core count K in CORES, every server is pinned with taskset to the same K cores: the
# helper (HELPER_BINARY, else build/release), nginx with bench/nginx.conf at `worker_processes K`
# (nginx-K, 127.0.0.1:18080) and at `worker_processes auto` (nginx-auto, Debian's default,
# 127.0.0.1:18081), and haproxy in TCP mode at its default threads (127.0.0.1:18301). The load
# generators run on the LOAD_CORES highest-numbered cores and the servers on the K cores below
# them; K = "all" pins the servers to every core, the load's included. Then, TRIALS times, the
# servers interleaved and their order rotated per trial:
#   GET "/"   wrk (a thread per load core; 1 for one connection) for SECONDS_PER_RUN s at 1, 50,
#             200 and 1000 keep-alive connections and with a new connection per request, 50 at a time:
#             requests/s, p50/p99, and the server's CPU time and context switches per request
#             (/proc: all threads of the helper, all workers of nginx, over the wrk run);
#   relays    RELAY_COUNTS relays at once, each copying RELAY_BYTES one way (bench/relay_load
#             many, a sending and a receiving thread per two load cores), helper against
#             haproxy: throughput, CPU per GB, context switches per MB;
#   fixed rate  bench/fixed_rate_load at each of RATE_FRACTIONS of nginx-K's median requests/s
#             at 50 keep-alive connections in this run, 50 connections, RATE_SECONDS s: latency
#             from each request's due time (p50/p90/p99/p99.9/max), so stalls are not hidden; a
#             thread per load core.
# Ratios are helper/peer per trial, reported as median [min-max]. The report (bench/
# scaling_report.py) goes to REPORT_FILE (docs/bench/scaling.md) and its figures to the .csv
# beside it. Everything runs in a network namespace of its own (needs root), so the fixed ports
# are free whatever else the machine runs.
#
# Settings (environment): CORES ("2 4 8 all"), LOAD_CORES (4 on 12 cores or more, else 2: two
# load cores cap wrk near what two helper workers serve, so higher core counts would measure the
# load, not the servers), TRIALS (5), SECONDS_PER_RUN (5), RELAY_COUNTS
# ("16 128 512"), RELAY_BYTES (67108864), RATE_FRACTIONS ("0.5 0.8"), RATE_SECONDS (10), REPORT_FILE,
# RELAY_LOAD_BIN and FIXED_RATE_LOAD_BIN (load generators to use instead of building them).
# QUICK=1 makes the defaults TRIALS 2, SECONDS_PER_RUN 2, RELAY_BYTES 16 MiB, RATE_SECONDS 3.
# Duration: about 16 minutes per core count at the defaults (an hour for four), 3 in quick mode;
# TRIALS=3 SECONDS_PER_RUN=4 RATE_SECONDS=5 takes about 7 (half an hour).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "${QUICK:-0}" = 1 ]; then
  TRIALS=${TRIALS:-2} SECONDS_PER_RUN=${SECONDS_PER_RUN:-2}
  RELAY_BYTES=${RELAY_BYTES:-16777216} RATE_SECONDS=${RATE_SECONDS:-3}
fi
TRIALS=${TRIALS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
RELAY_BYTES=${RELAY_BYTES:-67108864}
RATE_SECONDS=${RATE_SECONDS:-10}
CORES=${CORES:-2 4 8 all}
RELAY_COUNTS=${RELAY_COUNTS:-16 128 512}
RATE_FRACTIONS=${RATE_FRACTIONS:-0.5 0.8}
report_file=${REPORT_FILE:-docs/bench/scaling.md}
[[ $report_file = /* ]] || report_file="$ROOT/$report_file"
PORT_WAIT_SECONDS=0  # the namespace is ours: the helper's port is free or something is wrong

for setting in TRIALS SECONDS_PER_RUN RELAY_BYTES RATE_SECONDS; do
  if ! [[ ${!setting} =~ ^[0-9]+$ ]]; then
    echo "$setting must be a whole number (got '${!setting}')" >&2
    exit 2
  fi
done
if ((TRIALS < 1 || TRIALS > 50 || SECONDS_PER_RUN < 1 || SECONDS_PER_RUN > 60 ||
  RELAY_BYTES < 65536 || RELAY_BYTES > 1073741824 || RATE_SECONDS < 1 || RATE_SECONDS > 120)); then
  echo "TRIALS 1..50, SECONDS_PER_RUN 1..60, RELAY_BYTES 64 KiB..1 GiB, RATE_SECONDS 1..120" >&2
  exit 2
fi
for fraction in $RATE_FRACTIONS; do
  if ! [[ $fraction =~ ^(0?\.[0-9]*[1-9][0-9]*|1(\.0*)?)$ ]]; then
    echo "RATE_FRACTIONS: '$fraction' must be above 0 and at most 1" >&2
    exit 2
  fi
done
ncpu=$(nproc)
if ((ncpu >= 12)); then LOAD_CORES=${LOAD_CORES:-4}; else LOAD_CORES=${LOAD_CORES:-2}; fi
if ! [[ $LOAD_CORES =~ ^[0-9]+$ ]] || ((LOAD_CORES < 1 || LOAD_CORES >= ncpu)); then
  echo "LOAD_CORES must be 1..$((ncpu - 1)) (got '$LOAD_CORES')" >&2
  exit 2
fi
for k in $CORES; do
  if [ "$k" != all ] && ! { [[ $k =~ ^[0-9]+$ ]] && ((k >= 1 && k <= ncpu - LOAD_CORES)); }; then
    echo "CORES: '$k' must be 'all' or 1..$((ncpu - LOAD_CORES))" \
      "($LOAD_CORES of the $ncpu cores carry the load)" >&2
    exit 2
  fi
done
for n in $RELAY_COUNTS; do
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n < 1 || n > 900)); then
    echo "RELAY_COUNTS: '$n' must be 1..900 (the relay ports are 8000-8999)" >&2
    exit 2
  fi
done

# Installs and builds need the machine as it is: before moving to a namespace of our own.
if [ -z "${ORVANE_BENCH_IN_NAMESPACE:-}" ]; then
  bash scripts/install-deps nginx wrk haproxy curl python3 iproute2 util-linux
  helper_bin=${1:-}
  targets=()
  [ -n "$helper_bin" ] || targets+=(orvane_helper)
  [ -n "${RELAY_LOAD_BIN:-}" ] || targets+=(relay_load)
  [ -n "${FIXED_RATE_LOAD_BIN:-}" ] || targets+=(fixed_rate_load)
  if ((${#targets[@]})); then
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}" >/dev/null
  fi
  export ORVANE_HELPER_BIN=$(realpath "${helper_bin:-build/release/daemon/orvane_helper}")
  export RELAY_LOAD_BIN=$(realpath "${RELAY_LOAD_BIN:-build/release/bench/relay_load}")
  export FIXED_RATE_LOAD_BIN=$(realpath "${FIXED_RATE_LOAD_BIN:-build/release/bench/fixed_rate_load}")
  export TRIALS SECONDS_PER_RUN RELAY_BYTES RATE_SECONDS CORES RELAY_COUNTS RATE_FRACTIONS
  export LOAD_CORES
  export REPORT_FILE=$report_file
  exec unshare --net env ORVANE_BENCH_IN_NAMESPACE=1 \
    bash -c 'ip link set lo up && exec bash "$0"' "$ROOT/bench/scaling_bench.sh"
fi

HELPER_PORT=45510
NGINX_K_PORT=18080
NGINX_AUTO_PORT=18081
HAPROXY_PORT=18301
TARGET_PORT=8083
HELPER_TARGET=127.0.0.232
HAPROXY_TARGET=127.0.0.233
load_cpus="$((ncpu - LOAD_CORES))-$((ncpu - 1))"
relay_load_threads=$(((LOAD_CORES + 1) / 2))  # a sender and a receiver each
ulimit -n "$(ulimit -Hn)"  # wrk's 1000 connections, 2 x 900 relay ends

scratch=$(mktemp -d /tmp/orvane-scaling-bench.XXXXXX)
helper_pid="" nginx_k_pid="" nginx_auto_pid="" haproxy_pid=""
source bench/helper_process.sh  # (the working folder is the project root by now)
copy_helper_and_relay_load
cp "$FIXED_RATE_LOAD_BIN" "$scratch/fixed_rate_load"

stop_servers() {
  local pid
  for pid in "$helper_pid" "$nginx_k_pid" "$nginx_auto_pid" "$haproxy_pid"; do stop_process "$pid"; done
  helper_pid="" nginx_k_pid="" nginx_auto_pid="" haproxy_pid=""
}
cleanup() {
  stop_servers
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpus_for() {  # K: the taskset list of the servers
  if [ "$1" = all ]; then
    echo "0-$((ncpu - 1))"
  else
    echo "$((ncpu - LOAD_CORES - $1))-$((ncpu - LOAD_CORES - 1))"
  fi
}
port_of() {
  case $1 in helper) echo $HELPER_PORT ;; nginx-K) echo $NGINX_K_PORT ;; nginx-auto) echo $NGINX_AUTO_PORT ;; esac
}
pids_of() {  # server: the processes whose CPU time and switches count
  case $1 in
    helper) echo "$helper_pid" ;;
    nginx-K) pgrep -P "$nginx_k_pid" | tr '\n' ' ' ;;
    nginx-auto) pgrep -P "$nginx_auto_pid" | tr '\n' ' ' ;;
    haproxy) echo "$haproxy_pid" ;;
  esac
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
servers_alive() {
  local pid
  for pid in "$helper_pid" "$nginx_k_pid" "$nginx_auto_pid" "$haproxy_pid"; do
    kill -0 "$pid" 2>/dev/null || return 1
  done
}
rotated() {  # trial item...: the items, rotated by the trial number
  local trial=$1
  shift
  local items=("$@") shift_by=$(((trial - 1) % $#))
  echo "${items[@]:$shift_by}" "${items[@]:0:$shift_by}"
}

# One wrk run; appends "cores scenario server trial rps p50 p99 requests errors cpu_us switches".
run_wrk() {  # cores scenario connections close(0/1) server trial
  local cores=$1 scenario=$2 connections=$3 close=$4 server=$5 trial=$6
  local headers=() threads=$LOAD_CORES pids ticks switches line
  ((close)) && headers=(-H "Connection: close")
  ((threads <= connections)) || threads=$connections
  pids=$(pids_of "$server")
  ticks=$(ticks_of $pids)
  switches=$(switches_of $pids)
  line=$(taskset -c "$load_cpus" timeout $((SECONDS_PER_RUN + 30)) wrk -t"$threads" \
    -c"$connections" -d"${SECONDS_PER_RUN}s" "${headers[@]}" -s bench/wrk_report.lua \
    "http://127.0.0.1:$(port_of "$server")/" | grep '^RESULT ' || true)
  ticks=$(($(ticks_of $pids) - ticks))
  switches=$(($(switches_of $pids) - switches))
  if [ -z "$line" ] || ! servers_alive; then
    echo "wrk gave no result for $server ($scenario, trial $trial), or a server ended" >&2
    exit 1
  fi
  set -- $line
  local per=($(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$switches" -v n="$5" \
    'BEGIN { if (n > 0) printf "%.2f %.4f", t * 1e6 / hz / n, s / n; else print "0 0" }'))
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cores" "$scenario" "$server" "$trial" \
    "$2" "$3" "$4" "$5" "$6" "${per[0]}" "${per[1]}" >>"$scratch/http.tsv"
  printf '    %-10s trial %d: %9.0f req/s  p99 %6d us  errors %d  CPU %s us/req  %s switches/req\n' \
    "$server" "$trial" "$2" "$4" "$6" "${per[0]}" "${per[1]}"
}

# One many-relays run; appends "cores relays peer trial seconds bytes ticks hz switches".
run_relays() {  # cores relays peer trial
  local cores=$1 relays=$2 peer=$3 trial=$4 via line
  if [ "$peer" = helper ]; then
    via=(--control "127.0.0.1:$HELPER_PORT" --target "$HELPER_TARGET:$TARGET_PORT" --pid "$helper_pid")
  else
    via=(--entry "127.0.0.1:$HAPROXY_PORT" --target "$HAPROXY_TARGET:$TARGET_PORT" --pid "$haproxy_pid")
  fi
  line=$(taskset -c "$load_cpus" timeout 300 "$scratch/relay_load" many "${via[@]}" \
    --relays "$relays" --bytes "$RELAY_BYTES" --threads "$relay_load_threads" |
    grep '^MANY ' || true)
  if [ -z "$line" ] || ! servers_alive; then
    echo "relay_load gave no result for $peer ($relays relays, trial $trial)" >&2
    exit 1
  fi
  set -- $line
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cores" "$relays" "$peer" "$trial" "$3" "$4" \
    "$5" "$6" "$7" >>"$scratch/relay.tsv"
  printf '    %-10s trial %d: %6.2f GB/s  CPU %s ticks  %s switches\n' "$peer" "$trial" \
    "$(awk -v b="$4" -v s="$3" 'BEGIN { print b / s / 1e9 }')" "$5" "$7"
}

# One fixed-rate run; appends
# "cores fraction server trial rate achieved answers errors p50 p90 p99 p999 max".
run_rate() {  # cores fraction server trial rate
  local cores=$1 fraction=$2 server=$3 trial=$4 rate=$5 line
  line=$(taskset -c "$load_cpus" timeout $((RATE_SECONDS + 60)) "$scratch/fixed_rate_load" \
    --address "127.0.0.1:$(port_of "$server")" --rate "$rate" --connections 50 --threads "$LOAD_CORES" \
    --seconds "$RATE_SECONDS" --warm-up 1 | grep '^RATE ' || true)
  if [ -z "$line" ] || ! servers_alive; then
    echo "fixed_rate_load gave no result for $server (trial $trial)" >&2
    exit 1
  fi
  set -- $line
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$cores" "$fraction" "$server" \
    "$trial" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9" "${10}" >>"$scratch/rate.tsv"
  printf '    %-10s trial %d: %9.0f req/s  p50 %6d  p99 %7d  p99.9 %7d  max %7d us  errors %d\n' \
    "$server" "$trial" "$3" "$6" "$8" "$9" "${10}" "$5"
}

: >"$scratch/http.tsv"
: >"$scratch/relay.tsv"
: >"$scratch/rate.tsv"
: >"$scratch/setup.tsv"
http_servers=(helper nginx-K nginx-auto)
# Name, connections, Connection: close (0/1).
scenarios=("keep-alive 1|1|0" "keep-alive 50|50|0" "keep-alive 200|200|0"
  "keep-alive 1000|1000|0" "new connection 50|50|1")
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(uptime)
echo "load before: $load_before"

for cores in $CORES; do
  SERVER_CPUS=$(cpus_for "$cores")
  echo "== servers on cores $SERVER_CPUS, load on cores $load_cpus"
  workers=$cores
  [ "$cores" != all ] || workers=$ncpu
  sed "s/^worker_processes .*/worker_processes $workers;/" bench/nginx.conf >"$scratch/nginx-k.conf"
  sed -e 's/^worker_processes .*/worker_processes auto;/' \
    -e "s/listen 127.0.0.1:$NGINX_K_PORT;/listen 127.0.0.1:$NGINX_AUTO_PORT;/" bench/nginx.conf \
    >"$scratch/nginx-auto.conf"
  start_helper
  start_nginx "$scratch/nginx-k.conf" "$NGINX_K_PORT"
  nginx_k_pid=$started_pid
  start_nginx "$scratch/nginx-auto.conf" "$NGINX_AUTO_PORT"
  nginx_auto_pid=$started_pid
  start_haproxy "$HAPROXY_PORT" "$HAPROXY_TARGET"
  haproxy_pid=$started_pid
  for server in "${http_servers[@]}"; do
    if [ "$(curl -s --max-time 5 "http://127.0.0.1:$(port_of "$server")/")" != "Orvane helper" ]; then
      echo "$server does not answer GET / as expected" >&2
      exit 1
    fi
    taskset -c "$load_cpus" timeout 30 wrk -t2 -c50 -d1s "http://127.0.0.1:$(port_of "$server")/" >/dev/null
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$cores" "$SERVER_CPUS" "$(threads_of "$helper_pid")" \
    "$(pgrep -P "$nginx_k_pid" | wc -l)" "$(pgrep -P "$nginx_auto_pid" | wc -l)" \
    "$(threads_of "$haproxy_pid")" >>"$scratch/setup.tsv"

  for entry in "${scenarios[@]}"; do
    IFS='|' read -r scenario connections close <<<"$entry"
    echo "  $scenario"
    for ((trial = 1; trial <= TRIALS; trial++)); do
      for server in $(rotated "$trial" "${http_servers[@]}"); do
        run_wrk "$cores" "$scenario" "$connections" "$close" "$server" "$trial"
      done
    done
  done
  for relays in $RELAY_COUNTS; do
    echo "  $relays relays at once, $RELAY_BYTES bytes each one way"
    for ((trial = 1; trial <= TRIALS; trial++)); do
      for peer in $(rotated "$trial" helper haproxy); do
        run_relays "$cores" "$relays" "$peer" "$trial"
      done
    done
  done
  for fraction in $RATE_FRACTIONS; do
    rate=$(awk -F'\t' -v c="$cores" '$1 == c && $2 == "keep-alive 50" && $3 == "nginx-K" { print $5 }' \
      "$scratch/http.tsv" | sort -g | awk -v f="$fraction" '{ v[NR] = $1 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%d", m * f }')
    echo "  fixed rate: $rate requests/s ($fraction of nginx-K at 50 keep-alive connections)"
    for ((trial = 1; trial <= TRIALS; trial++)); do
      for server in $(rotated "$trial" "${http_servers[@]}"); do
        run_rate "$cores" "$fraction" "$server" "$trial" "$rate"
      done
    done
  done
  stop_servers
done
load_after=$(uptime)
echo "load after: $load_after"

helper_source=$ORVANE_HELPER_BIN
if [ "$ORVANE_HELPER_BIN" = "$ROOT/build/release/daemon/orvane_helper" ]; then
  helper_source="build/release of commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  git diff --quiet HEAD -- core daemon CMakeLists.txt 2>/dev/null ||
    helper_source="$helper_source with uncommitted changes"
fi
mkdir -p "$(dirname "$report_file")"
{
  cat <<EOF
# Scaling over server cores: helper, nginx and haproxy

Made by \`bench/scaling_bench.sh\` from $started_at to $(date -u '+%H:%M UTC'), helper from
$helper_source, on a machine with $ncpu cores shared with other work (load before:
\`${load_before# }\`; after: \`${load_after# }\`). Servers pinned with taskset to the cores listed
per run, the load generators (wrk and fixed_rate_load $LOAD_CORES threads, relay_load
$relay_load_threads sending and $relay_load_threads receiving) to cores $load_cpus; with "all" the
servers share those with the load. $TRIALS trials of $SECONDS_PER_RUN s per
server and load, the servers interleaved and their order rotated per trial; relays copy
$RELAY_BYTES bytes each one way; the fixed rates are $RATE_FRACTIONS of nginx-K's median at 50
keep-alive connections, $RATE_SECONDS s after 1 s of warm-up. $(nginx -v 2>&1 | sed 's/^nginx version: //'),
$(haproxy -v 2>/dev/null | sed -n '1s/^HAProxy version \([^ ]*\).*/haproxy \1/p') (TCP mode, default threads).
Ratios are helper/peer per trial: median [min-max]. CPU and context switches per request are
the server's (all threads or workers) over a run, from /proc, divided by the requests wrk counted.
With $LOAD_CORES load cores, wrk and relay_load may be the limit rather than the servers: where
a peer's rate stops growing with K, the CPU per request or per GB and the switches tell the
servers apart, not the rates.

EOF
  python3 bench/scaling_report.py "$scratch" "${report_file%.md}.csv"
} >"$report_file"
cat "$report_file"
echo "written to $report_file and ${report_file%.md}.csv"
