# The install checks' shared shell functions; sourced (tests/install/check-systemd,
# tests/install/check-package, tests/install/container, .ci/make-run-check).
#   fail MESSAGE...            says why on standard error and exits 1
#   skip REASON...             says why and exits 77 (CTest's SKIP_RETURN_CODE)
#   wait_for SECONDS DESCRIPTION COMMAND...
#                              runs COMMAND every 0.2 s until it succeeds; fails with DESCRIPTION
#                              when it has not within SECONDS
#   child_named PID NAME       prints the first process called NAME among PID's children, then
#                              among their children; fails when there is none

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

child_named() {
  local parent=$1 name=$2 child grandchild children
  children=$(cat /proc/"$parent"/task/*/children 2>/dev/null) || true
  for child in $children; do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = "$name" ] && { echo "$child"; return 0; }
  done
  for child in $children; do
    for grandchild in $(cat /proc/"$child"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$grandchild"/comm 2>/dev/null)" = "$name" ] && { echo "$grandchild"; return 0; }
    done
  done
  return 1
}
