# The install checks' shared shell functions; sourced (tests/install/check-systemd,
# tests/install/check-package).
#   fail MESSAGE...            says why on standard error and exits 1
#   skip REASON...             says why and exits 77 (CTest's SKIP_RETURN_CODE)
#   wait_for SECONDS DESCRIPTION COMMAND...
#                              runs COMMAND every 0.2 s until it succeeds; fails with DESCRIPTION
#                              when it has not within SECONDS

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

wait_for() {
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "$what (not within $seconds s)"
}
