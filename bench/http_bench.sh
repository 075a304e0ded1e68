#!/usr/bin/env bash
# The control server against nginx, side by side in one run, on loopback only.
#
# Starts the release helper (127.0.0.1:45510) and nginx (bench/nginx.conf: 2 workers, access log
# off, 127.0.0.1:18080, same answer to GET "/" as closely as nginx allows), then measures with wrk
# (2 threads) requests per second and p50/p99 latency at 50 and 200 keep-alive connections and with
# a new connection per request ("Connection: close", 50 at a time). Each scenario runs TRIALS
# trials of SECONDS_PER_RUN seconds per server, the two servers interleaved and their order
# alternated, and reports medians and the median of the per-trial helper/nginx ratio. A final
# section measures the helper's resident memory per idle keep-alive connection
# (bench/idle_connections.py, on a freshly started helper).
#
# Prints a Markdown table (made by bench/http_report.py) and writes it to docs/bench/http.md, the medians beside it as
# docs/bench/http.csv and their chart as docs/bench/http.png (bench/plot_charts.sh, gnuplot).
#
# Settings (environment):
#   TRIALS (5), SECONDS_PER_RUN (5);
#   IDLE_CONNECTIONS (10000; 0 skips that section);
#   PORT_WAIT_SECONDS (300): how long to wait for 45510 to be free when other tests use it;
#   ORVANE_HELPER_BIN: a helper executable to measure instead of building build/release;
#   REPORT_FILE (docs/bench/http.md): where the report is written (the .csv and .png beside it);
#   BENCH_PRIVATE_NETWORK=1: run the servers and wrk in a network namespace of their own, whose
#     loopback nobody else uses, so 45510 is always free there (needs root).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

TRIALS=${TRIALS:-5}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-10000}
PORT_WAIT_SECONDS=${PORT_WAIT_SECONDS:-300}
report_file=${REPORT_FILE:-docs/bench/http.md}
WRK_THREADS=2
HELPER_PORT=45510
NGINX_PORT=18080
for setting in TRIALS SECONDS_PER_RUN IDLE_CONNECTIONS PORT_WAIT_SECONDS; do
  value=${!setting}
  if ! [[ $value =~ ^[0-9]+$ ]] || ((value > 100000)); then
    echo "$setting must be a whole number up to 100000 (got '$value')" >&2
    exit 2
  fi
done
if ((TRIALS < 1 || TRIALS > 50 || SECONDS_PER_RUN < 1 || SECONDS_PER_RUN > 60)); then
  echo "TRIALS must be 1..50 and SECONDS_PER_RUN 1..60" >&2
  exit 2
fi

# Installs need the machine's network: before moving to a namespace of our own.
if [ -z "${ORVANE_BENCH_IN_NAMESPACE:-}" ]; then
  bash scripts/install-deps nginx wrk curl python3 iproute2 util-linux gnuplot-nox
  if [ "${BENCH_PRIVATE_NETWORK:-0}" = 1 ]; then
    exec unshare --net env ORVANE_BENCH_IN_NAMESPACE=1 \
      bash -c 'ip link set lo up && exec bash "$0" "$@"' "$ROOT/bench/http_bench.sh" "$@"
  fi
fi

scratch=$(mktemp -d /tmp/orvane-http-bench.XXXXXX)
helper_pid=""
nginx_pid=""

source bench/helper_process.sh  # (the working folder is the project root by now)

cleanup() {
  stop_process "$helper_pid"
  helper_pid=""
  stop_process "$nginx_pid"  # the master takes its workers with it
  nginx_pid=""
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM


# The helper: build it unless given, and run a private copy so a rebuild meanwhile changes nothing.
if [ -n "${ORVANE_HELPER_BIN:-}" ]; then
  cp "$ORVANE_HELPER_BIN" "$scratch/orvane_helper"
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target orvane_helper >/dev/null
  cp build/release/daemon/orvane_helper "$scratch/orvane_helper"
fi


# CPU time (clock ticks) used so far by a server: the helper's threads, or nginx's workers.
cpu_ticks() {  # server
  if [ "$1" = helper ]; then ticks_of "$helper_pid"; else ticks_of $(pgrep -P "$nginx_pid"); fi
}

url_of() { [ "$1" = helper ] && echo "http://127.0.0.1:$HELPER_PORT/" || echo "http://127.0.0.1:$NGINX_PORT/"; }

# One wrk run; appends "scenario server trial rps p50_us p99_us requests errors cpu_us_per_request".
run_wrk() {  # scenario connections close(0/1) server trial
  local scenario=$1 connections=$2 close=$3 server=$4 trial=$5
  local headers=()
  ((close)) && headers=(-H "Connection: close")
  local ticks_before ticks_after line
  ticks_before=$(cpu_ticks "$server")
  line=$(timeout $((SECONDS_PER_RUN + 30)) wrk -t"$WRK_THREADS" -c"$connections" \
    -d"${SECONDS_PER_RUN}s" "${headers[@]}" -s bench/wrk_report.lua "$(url_of "$server")" |
    grep '^RESULT ' || true)
  ticks_after=$(cpu_ticks "$server")
  if ! kill -0 "$helper_pid" 2>/dev/null || ! kill -0 "$nginx_pid" 2>/dev/null; then
    echo "a server ended during the run ($server, $scenario, trial $trial)" >&2
    exit 1
  fi
  if [ -z "$line" ]; then
    echo "wrk gave no result for $server ($scenario, trial $trial)" >&2
    exit 1
  fi
  set -- $line
  local hz cpu_us
  hz=$(getconf CLK_TCK)
  cpu_us=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v n="$5" \
    'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scenario" "$server" "$trial" "$2" "$3" "$4" \
    "$5" "$6" "$cpu_us" >>"$scratch/results.tsv"
  printf '  %-8s trial %d: %10.0f req/s  p50 %6d us  p99 %6d us  errors %d  server CPU %s us/req\n' \
    "$server" "$trial" "$2" "$3" "$4" "$6" "$cpu_us"
}

start_nginx "$ROOT/bench/nginx.conf" "$NGINX_PORT"
nginx_pid=$started_pid
start_helper
load_before=$(uptime)
echo "load before: $load_before"

# Both answer GET "/" with status 200 and the same body; show the heads side by side.
for server in helper nginx; do
  curl -s -D "$scratch/$server.head" -o "$scratch/$server.body" "$(url_of "$server")"
  if [ "$(cat "$scratch/$server.body")" != "Orvane helper" ] ||
    ! head -1 "$scratch/$server.head" | grep -q '^HTTP/1.1 200 '; then
    echo "$server does not answer GET / as expected" >&2
    exit 1
  fi
done
helper_bytes=$(($(wc -c <"$scratch/helper.head") + $(wc -c <"$scratch/helper.body")))
nginx_bytes=$(($(wc -c <"$scratch/nginx.head") + $(wc -c <"$scratch/nginx.body")))
echo "helper answer ($helper_bytes bytes):"
sed 's/^/    /' "$scratch/helper.head"
echo "nginx answer ($nginx_bytes bytes):"
sed 's/^/    /' "$scratch/nginx.head"

echo "warming up"
for server in helper nginx; do
  timeout 30 wrk -t"$WRK_THREADS" -c50 -d2s "$(url_of "$server")" >/dev/null
done

: >"$scratch/results.tsv"
# Name, connections, Connection: close (0/1), and the short name the chart shows.
scenarios=("keep-alive, 50 connections|50|0|keep-alive 50"
  "keep-alive, 200 connections|200|0|keep-alive 200"
  "new connection per request, 50 at a time|50|1|new conn. 50")
: >"$scratch/labels.tsv"
for entry in "${scenarios[@]}"; do
  IFS='|' read -r scenario connections close label <<<"$entry"
  printf '%s\t%s\n' "$scenario" "$label" >>"$scratch/labels.tsv"
  echo "$scenario"
  for ((trial = 1; trial <= TRIALS; trial++)); do
    # Alternate who goes first, so a drift in the machine's load favours neither.
    if ((trial % 2)); then order=(helper nginx); else order=(nginx helper); fi
    for server in "${order[@]}"; do
      run_wrk "$scenario" "$connections" "$close" "$server" "$trial"
    done
  done
done
load_after=$(uptime)
echo "load after: $load_after"

idle_section=""
if ((IDLE_CONNECTIONS > 0)); then
  echo "idle connections: $IDLE_CONNECTIONS on a freshly started helper"
  stop_process "$helper_pid"
  helper_pid=""
  start_helper
  idle_section=$(timeout 300 python3 bench/idle_connections.py --pid "$helper_pid" \
    --port "$HELPER_PORT" --connections "$IDLE_CONNECTIONS") || {
    echo "$idle_section"
    echo "the idle-connection measurement failed" >&2
    exit 1
  }
fi

data_file=${report_file%.md}.csv
chart_file=${report_file%.md}.png
mkdir -p "$(dirname "$report_file")"
table=$(python3 bench/http_report.py "$scratch/results.tsv" "$scratch/labels.tsv" "$data_file")
bash bench/plot_charts.sh http "$data_file" "$chart_file"

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
helper_source="build/release of commit $commit"
git diff --quiet HEAD -- core daemon CMakeLists.txt 2>/dev/null ||
  helper_source="$helper_source with uncommitted changes"
[ -n "${ORVANE_HELPER_BIN:-}" ] && helper_source="$ORVANE_HELPER_BIN"
report=$(
  cat <<EOF
# Control server against nginx

Made by \`bench/http_bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), helper from $helper_source, on a machine with
$(nproc) cores shared with other work. wrk $WRK_THREADS threads; $TRIALS trials of
$SECONDS_PER_RUN s per server and scenario, the servers interleaved; medians over the trials.
$(nginx -v 2>&1 | sed 's/^nginx version: //'), 2 workers (bench/nginx.conf). Load before: \`${load_before# }\`;
after: \`${load_after# }\`.

Network: $([ -n "${ORVANE_BENCH_IN_NAMESPACE:-}" ] && echo "the loopback of a private network namespace" || echo "the machine's loopback").

GET "/" answers: the helper $helper_bytes bytes, nginx $nginx_bytes bytes. nginx adds "Server: nginx" and
"Connection: keep-alive" (neither can be switched off) and writes its own fields in title case.
Server CPU per request is the servers' user and system time over a run (clock ticks) divided by
the requests wrk counted: a coarse figure, but it does not depend on how the 2 cores were shared
with wrk.

![Requests per second and p99 latency, helper and nginx]($(basename "$chart_file"))

The medians charted are also in [$(basename "$data_file")]($(basename "$data_file")).

$table
EOF
  if [ -n "$idle_section" ]; then
    printf '\n## Resident memory per idle keep-alive connection\n\n'
    echo "$idle_section"
  fi
)
mkdir -p "$(dirname "$report_file")"
echo "$report" >"$report_file"
echo
echo "$report"
echo
echo "written to $report_file, $data_file and $chart_file"
