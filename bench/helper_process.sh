# Shared by the benchmark scripts: ports, the helper started as a private copy, nginx and haproxy
# as peers, and what a process has used. Expects: $scratch (a scratch folder holding
# orvane_helper), $HELPER_PORT, $PORT_WAIT_SECONDS, and for haproxy $TARGET_PORT; optionally
# $SERVER_CPUS, a taskset list the servers started here are pinned to. Sets: $helper_pid, and
# $started_pid for nginx and haproxy.

# The command prefix that pins a server to $SERVER_CPUS (none when unset). An array, not a
# function, so that $! of a server started behind it is the server itself (taskset execs it).
pin_prefix() {
  pin=()
  [ -z "${SERVER_CPUS:-}" ] || pin=(taskset -c "$SERVER_CPUS")
}

# CPU time (clock ticks, user + system) that processes have used so far, all their threads.
ticks_of() {  # pid...
  local total=0 pid fields
  for pid in "$@"; do
    # Fields 14 and 15 (utime, stime), counted after the command name in parentheses.
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# Context switches (voluntary and involuntary) so far of every thread of processes.
switches_of() {  # pid...
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(non)?voluntary_ctxt_switches:/ { total += $2 } END { print total + 0 }'
}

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

listening() {  # port
  [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

wait_listening() {  # port pid: until the port listens, the process is gone, or 10 s have passed
  local i
  for ((i = 0; i < 200; i++)); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

listened_by() {  # port pid: the listener on the port belongs to that process
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -q "pid=$2,"
}

# The helper and the relay load program, built unless ORVANE_HELPER_BIN and RELAY_LOAD_BIN name
# them, copied into $scratch so that a rebuild meanwhile changes nothing.
copy_helper_and_relay_load() {
  if [ -z "${ORVANE_HELPER_BIN:-}" ] || [ -z "${RELAY_LOAD_BIN:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target orvane_helper relay_load >/dev/null
  fi
  cp "${ORVANE_HELPER_BIN:-build/release/daemon/orvane_helper}" "$scratch/orvane_helper"
  cp "${RELAY_LOAD_BIN:-build/release/bench/relay_load}" "$scratch/relay_load"
}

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
  pin_prefix
  "${pin[@]}" "$scratch/orvane_helper" >"$scratch/helper.out" 2>"$scratch/helper.err" &
  helper_pid=$!
  # The port is shared with other tests: it must be this helper that holds it.
  if ! wait_listening "$HELPER_PORT" "$helper_pid" || ! listened_by "$HELPER_PORT" "$helper_pid"; then
    echo "the helper did not start listening:" >&2
    cat "$scratch/helper.out" "$scratch/helper.err" >&2
    exit 1
  fi
}

# haproxy in TCP mode relaying to TARGET:$TARGET_PORT, one process for the whole run: default
# settings, or (a third argument) tune.bufsize, its buffer budget per direction. Writes in $scratch.
start_haproxy() {  # port target [bufsize]; sets $started_pid
  local port=$1 target=$2 bufsize=${3:-} config="$scratch/haproxy-$1.cfg"
  if listening "$port"; then
    echo "port $port is in use; haproxy needs it" >&2
    exit 1
  fi
  {
    echo "global"
    echo "  maxconn 1000"
    [ -z "$bufsize" ] || echo "  tune.bufsize $bufsize"
    cat <<EOF
defaults
  mode tcp
  timeout connect 10s
  timeout client 300s
  timeout server 300s
frontend relay
  bind 127.0.0.1:$port
  default_backend target
backend target
  server target $target:$TARGET_PORT
EOF
  } >"$config"
  pin_prefix
  "${pin[@]}" haproxy -db -f "$config" >"$scratch/haproxy-$port.out" 2>&1 &
  started_pid=$!
  if ! wait_listening "$port" "$started_pid"; then
    echo "haproxy did not start listening:" >&2
    cat "$scratch/haproxy-$port.out" >&2
    exit 1
  fi
}

# nginx in the foreground with a configuration such as bench/nginx.conf, its relative paths
# (pid, logs, temp files) under $scratch/nginx-PORT/; the master takes its workers with it.
start_nginx() {  # config port; sets $started_pid
  local config=$1 port=$2 prefix="$scratch/nginx-$2"
  if listening "$port"; then
    echo "port $port is in use; nginx needs it" >&2
    exit 1
  fi
  mkdir -p "$prefix"
  pin_prefix
  "${pin[@]}" nginx -p "$prefix/" -e "$prefix/error.log" -c "$config" >"$prefix/nginx.out" 2>&1 &
  started_pid=$!
  if ! wait_listening "$port" "$started_pid"; then
    echo "nginx did not start listening:" >&2
    cat "$prefix/nginx.out" "$prefix/error.log" >&2 || true
    exit 1
  fi
}
