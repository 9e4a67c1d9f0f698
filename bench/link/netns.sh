#!/usr/bin/env bash
# The emulated Wi-Fi of the link benchmark: two network namespaces, the PC's
# and the phone's, joined through a third that carries the link. Each side's
# veth ends on a bridge there with a tap device; vde_switch serves the PC's
# tap and wirefilter carries its frames to the phone's tap, with the
# profile's delay, jitter, loss and bandwidth in both directions. The
# addresses exist only inside these namespaces.
#
#   bench/link/netns.sh up NAME DIR [wirefilter options…]   make NAME-pc, NAME-phone, NAME-link
#   bench/link/netns.sh down NAME DIR                       take them away again
#
# `up` exits non-zero, saying why, when the namespaces or the link cannot be
# made (not root, no vde2, a kernel without network namespaces); whether the
# link carries is for its user to find out (a connection within a time).
set -uo pipefail
what=${1:?up or down}
name=${2:?a name}
dir=${3:?a folder}
shift 3
pc=$name-pc phone=$name-phone link=$name-link
PC_ADDRESS=10.199.64.1
PHONE_ADDRESS=10.199.64.2

down() {
  if [ -f "$dir/switch.pid" ]; then kill "$(cat "$dir/switch.pid")" 2>/dev/null; fi
  # wirefilter runs behind `sleep infinity` (it quits when its input ends):
  # its process group, started by this script, goes with it.
  if [ -f "$dir/filter.pgid" ]; then kill -- "-$(cat "$dir/filter.pgid")" 2>/dev/null; fi
  rm -f "$dir/switch.pid" "$dir/filter.pgid"
  for ns in "$pc" "$phone" "$link"; do ip netns del "$ns" 2>/dev/null; done
  return 0
}

fail() {
  echo "$1" >&2
  down
  exit 1
}

case $what in
down)
  down
  exit 0
  ;;
up) ;;
*)
  echo "usage: $0 up|down NAME DIR [wirefilter options]" >&2
  exit 2
  ;;
esac

[ "$(id -u)" = 0 ] || fail "the link benchmark needs root to make network namespaces"
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || fail "no vde_switch or wirefilter (Debian's vde2)"
mkdir -p "$dir"
for ns in "$pc" "$phone" "$link"; do
  ip netns add "$ns" 2>"$dir/netns.err" || fail "cannot make network namespaces: $(cat "$dir/netns.err")"
  ip -n "$ns" link set lo up
done
ip -n "$link" link add brA type bridge && ip -n "$link" link add brB type bridge &&
  ip -n "$link" tuntap add tapA mode tap && ip -n "$link" tuntap add tapB mode tap &&
  ip -n "$link" link set tapA master brA && ip -n "$link" link set tapB master brB &&
  ip link add pc0 netns "$pc" type veth peer name pcv netns "$link" &&
  ip link add ph0 netns "$phone" type veth peer name phv netns "$link" &&
  ip -n "$link" link set pcv master brA && ip -n "$link" link set phv master brB ||
  fail "cannot make the link's devices"
for dev in brA brB tapA tapB pcv phv; do ip -n "$link" link set "$dev" up; done
ip -n "$pc" addr add "$PC_ADDRESS/24" dev pc0 && ip -n "$pc" link set pc0 up &&
  ip -n "$phone" addr add "$PHONE_ADDRESS/24" dev ph0 && ip -n "$phone" link set ph0 up ||
  fail "cannot address the two sides"

ip netns exec "$link" vde_switch --daemon --hub --tap tapA --sock "$dir/switch" --pidfile "$dir/switch.pid" \
  </dev/null >"$dir/switch.log" 2>&1 || fail "vde_switch did not start: $(cat "$dir/switch.log")"
for _ in $(seq 50); do [ -S "$dir/switch/ctl" ] && break; sleep 0.1; done
# Through dpipe the frames get damaged; wirefilter plugs into both ends itself.
ip netns exec "$link" setsid -f sh -c 'echo $$ >"$0/filter.pgid"; sleep infinity | exec wirefilter -v "$0/switch:tap://tapB" "$@"' \
  "$dir" "$@" </dev/null >"$dir/filter.log" 2>&1
for _ in $(seq 50); do [ -s "$dir/filter.pgid" ] && exit 0; sleep 0.1; done
fail "wirefilter did not start: $(cat "$dir/filter.log")"
