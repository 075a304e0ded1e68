#!/usr/bin/env bash
# Restarts and upgrades in a row under every relay the helper has, in the install tests' Debian 12
# container (systemd as PID 1; tests/install/container): eight users each hold their share of 125
# relays (100 live at RATE bytes a second each way, 15 granted, 10 connecting to a target that
# never completes its handshake), through one restart, one upgrade, COUNT restarts 1 s apart and
# COUNT upgrades in a row. Printed for each: relays cut, bytes lost or repeated, relays served,
# GET / failures, the longest pause of a live relay, the time from each stop to the next answered
# GET / (ms), and the units' states after each restart or upgrade.
# Needs root, the container's tree (made by the test install.systemd-tree) and a package:
#   sudo bash bench/restarts_in_container.sh build/dev/packaging/check/package/orvane-helper_*.deb
# Settings: COUNT (20), RATE (4096).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 DEB" >&2; exit 2; }
COUNT=${COUNT:-20}
RATE=${RATE:-4096}
[[ $COUNT =~ ^[0-9]+$ && $RATE =~ ^[0-9]+$ ]] && ((COUNT >= 1 && COUNT <= 100)) ||
  { echo "COUNT must be 1..100 and RATE a number" >&2; exit 2; }
source_dir=$PWD
deb=$(realpath "$1")
root=$source_dir/build/dev/packaging/systemd/debian-12
[ -x "$root/usr/bin/apt-get" ] || { echo "no container tree in $root: run ctest -R install.systemd-tree" >&2; exit 2; }
work=$(mktemp -d /tmp/orvane-restarts.XXXXXX)
source tests/install/lib.sh
source tests/install/container
source tests/install/carry
container_boot "$root" "$work"
inside() { timeout 600 nsenter -t "$leader" -a -- "$@"; }
client() {
  local user=$1
  shift
  inside runuser -u "$user" -- python3 /usr/local/lib/orvane_client.py "$@"
}
inside sh -c 'cat >/usr/local/lib/orvane_client.py' <debian/tests/orvane_client.py
carriers=(alice bob carol dave erin frank grace heidi)
uid=1000
for user in "${carriers[@]}"; do
  inside useradd --create-home --uid "$uid" "$user"
  uid=$((uid + 1))
done
# As in the container test: a container's /proc/kmsg cannot be masked.
inside mkdir -p /etc/systemd/system/orvane-helper.service.d
printf '[Service]\nProtectKernelLogs=no\n' |
  inside sh -c 'cat >/etc/systemd/system/orvane-helper.service.d/container.conf'
inside sh -c 'cat >/tmp/orvane-helper.deb' <"$deb"
inside dpkg -i /tmp/orvane-helper.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
next_version "$deb"
# Traffic for as long as the longest run of actions may take.
CARRY_SECONDS=$((COUNT * 8 + 20))
for action in "restart_times 1 0" "upgrade_times 1" "restart_times $COUNT 1" "upgrade_times $COUNT"; do
  # shellcheck disable=SC2086 # the action's words
  carry_through 8 100 15 10 "$RATE" $action || echo "  (something was cut, refused or failed)"
  echo "  states: $(grep -c ': active active$' "$work/action.log") of $(grep -c '^after ' "$work/action.log") active active; now $(unit_states)"
done
rm -rf "$work"
