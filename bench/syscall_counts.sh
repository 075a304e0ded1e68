#!/usr/bin/env bash
# System calls per unit of work, the helper against its peers: counts that do not depend on how
# loaded the machine is, for judging a change before timing it.
#
#   keep-alive    GET "/" over 50 keep-alive connections (wrk, 1 thread): calls per request,
#                 helper against nginx (bench/nginx.conf, 1 worker so one process is traced)
#   new-conn      the same with "Connection: close": calls per request (connection included)
#   one-way       64 MiB through a relay one way (bench/relay_load.cpp): calls per 8 KiB moved,
#                 helper against haproxy with tune.bufsize 8192
#   both-ways     64 MiB each way at once: calls per 8 KiB moved (both directions counted)
#   cycles        the helper's relay cycle (POST "/wsproxy", connect, 64 bytes each way, close),
#                 10 clients: calls per cycle (counted as the relays' connects to their target)
# Each server's system calls are counted by the kernel's syscall tracepoints (perf stat, every
# thread of the process) over one bounded run; listed is every call that came to at least 0.05
# per unit. Counting costs the traced process little, so the counts are those of a normal run;
# epoll_wait's still depends on how many events arrive per wait, which load changes.
#
# Must run in a network namespace of its own (it starts the helper on 45510):
#   unshare -n -m --propagation private bash -c 'ip link set lo up; bash bench/syscall_counts.sh'
# Settings: SCENARIOS (all five), SECONDS_PER_RUN (3), ORVANE_HELPER_BIN, RELAY_LOAD_BIN.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SCENARIOS=${SCENARIOS:-keep-alive new-conn one-way both-ways cycles}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
if ! [[ $SECONDS_PER_RUN =~ ^[0-9]+$ ]] || ((SECONDS_PER_RUN < 1 || SECONDS_PER_RUN > 60)); then
  echo "SECONDS_PER_RUN must be 1..60" >&2
  exit 2
fi
HELPER_PORT=45510
NGINX_PORT=18080
HAPROXY_PORT=18303
PORT_WAIT_SECONDS=0
TARGET_PORT=8083
BYTES=$((64 * 1024 * 1024))

bash scripts/install-deps nginx haproxy wrk linux-perf curl
scratch=$(mktemp -d /tmp/orvane-syscalls.XXXXXX)
helper_pid="" nginx_pid="" haproxy_pid=""
source bench/helper_process.sh
cleanup() {
  stop_process "$helper_pid"
  stop_process "$nginx_pid"
  stop_process "$haproxy_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

copy_helper_and_relay_load

start_helper
sed 's/^worker_processes 2;/worker_processes 1;/' bench/nginx.conf >"$scratch/nginx.conf"
mkdir -p "$scratch/nginx"
nginx -p "$scratch/nginx/" -e "$scratch/nginx/error.log" -c "$scratch/nginx.conf" \
  >"$scratch/nginx.out" 2>&1 &
nginx_pid=$!
wait_listening "$NGINX_PORT" "$nginx_pid" || { echo "nginx did not start" >&2; exit 1; }
start_haproxy "$HAPROXY_PORT" 127.0.0.241 8192
haproxy_pid=$started_pid

# Traces PID (all its threads) while the command runs; the summary lands in FILE.
traced() {  # pid file command...
  local pid=$1 file=$2
  shift 2
  timeout 120 perf stat -x, -e 'syscalls:sys_enter_*' -o "$file" -p "$pid" &
  local tracer=$!
  sleep 0.5
  "$@"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
}

# "name calls-per-unit" lines of a perf stat -x, summary ("count,,syscalls:sys_enter_NAME,...").
per_unit() {  # file units
  awk -F, -v units="$2" '$3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 / units >= 0.05 {
      name = $3
      sub(/^syscalls:sys_enter_/, "", name)
      printf "%s %.2f\n", name, $1 / units
    }' "$1" | sort
}

report() {  # scenario unit server file units
  local total
  total=$(per_unit "$4" "$5" | awk '{ s += $2 } END { printf "%.2f", s }')
  printf '%-10s %-10s per %-8s total %6s :' "$1" "$3" "$2" "$total"
  per_unit "$4" "$5" | awk '{ printf " %s %s", $1, $2 }'
  echo
}

wrk_requests() {  # url close(0/1) file
  local headers=()
  (($2)) && headers=(-H "Connection: close")
  timeout $((SECONDS_PER_RUN + 30)) wrk -t1 -c50 -d"${SECONDS_PER_RUN}s" "${headers[@]}" \
    -s bench/wrk_report.lua "$1" | awk '/^RESULT / { print $5 }' >"$3"
}

for scenario in $SCENARIOS; do
  case $scenario in
    keep-alive | new-conn)
      close=0
      [ "$scenario" = new-conn ] && close=1
      for server in helper nginx; do
        if [ "$server" = helper ]; then
          pid=$helper_pid url="http://127.0.0.1:$HELPER_PORT/"
        else
          pid=$(pgrep -P "$nginx_pid" | head -1) url="http://127.0.0.1:$NGINX_PORT/"
        fi
        traced "$pid" "$scratch/trace" wrk_requests "$url" "$close" "$scratch/count"
        report "$scenario" request "$server" "$scratch/trace" "$(cat "$scratch/count")"
      done
      ;;
    one-way | both-ways)
      for server in helper haproxy-8k; do
        if [ "$server" = helper ]; then
          port=$(curl -s --max-time 5 -X POST -d '{"host": "127.0.0.240"}' \
            "http://127.0.0.1:$HELPER_PORT/wsproxy" | sed -n 's/.*"port": *\([0-9][0-9]*\).*/\1/p')
          pid=$helper_pid entry="127.0.0.1:$port" target=127.0.0.240
        else
          pid=$haproxy_pid entry="127.0.0.1:$HAPROXY_PORT" target=127.0.0.241
        fi
        traced "$pid" "$scratch/trace" timeout 120 "$scratch/relay_load" "$scenario" \
          --bytes "$BYTES" --target "$target:$TARGET_PORT" --entry "$entry" >/dev/null
        units=$((BYTES / 8192))
        [ "$scenario" = both-ways ] && units=$((units * 2))
        report "$scenario" "8KiB" "$server" "$scratch/trace" "$units"
      done
      ;;
    cycles)
      traced "$helper_pid" "$scratch/trace" timeout 120 "$scratch/relay_load" cycles \
        --control "127.0.0.1:$HELPER_PORT" --target "127.0.0.242:$TARGET_PORT" --clients 10 \
        --seconds "$SECONDS_PER_RUN" --warm-up 1 >/dev/null
      # Each cycle's relay makes exactly one connect (to its target): the count of cycles traced,
      # warm-up and the cycles cut short at the end included.
      cycles=$(awk -F, '$3 == "syscalls:sys_enter_connect" { print $1 }' "$scratch/trace")
      report cycles cycle helper "$scratch/trace" "${cycles:-1}"
      ;;
    *)
      echo "unknown scenario '$scenario'" >&2
      exit 2
      ;;
  esac
done
