#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A private test network for trying the tool by hand against emulated devices.
#
#   tools/testnet.sh up [-t CIDR]... [-d CIDR]   two namespaces joined by a veth pair
#   tools/testnet.sh exec tool|dev COMMAND...    run COMMAND inside one of them
#   tools/testnet.sh status                      show both sides
#   tools/testnet.sh down                        stop what runs inside, remove both
#
# The tool's side ("torvexa-tool", interface tvtool0) gets 10.77.0.1/24 unless -t is given
# (repeat -t for more addresses); the devices' side ("torvexa-dev", interface tvdev0) gets
# 10.77.0.2/24 or the -d address. Neither namespace has any other link, so nothing sent
# inside them reaches a real network. It needs root: run by another user, it runs itself again
# through sudo (keeping the environment, so a window started inside finds the display). Example:
#
#   tools/testnet.sh up -t 10.77.0.1/24 -t 10.77.1.1/24
#   tools/testnet.sh exec dev build/tools/emulator/torvexa-device-emulator -n 3 &
#   tools/testnet.sh exec tool build/torvexa-id_reader
#   tools/testnet.sh down
set -euo pipefail

TOOL_NS=torvexa-tool
DEV_NS=torvexa-dev
TOOL_IF=tvtool0
DEV_IF=tvdev0

die() { echo "testnet: $*" >&2; exit 1; }

need_root() {
  [ "$(id -u)" = 0 ] || die "needs root (network namespaces): run it as root, or install sudo"
  command -v ip >/dev/null || die "needs ip (iproute2)"
}

ns_exists() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

# The comment at the top, after the licence line.
usage() { awk 'NR > 2 && !/^#/ { exit } NR > 2 { sub(/^# ?/, ""); print }' "$0"; }

cmd_up() {
  local tool_addresses=() device_address=10.77.0.2/24
  while [ $# -gt 0 ]; do
    case "$1" in
      -t|--tool-address) [ $# -ge 2 ] || die "$1 needs an address"; tool_addresses+=("$2"); shift 2 ;;
      -d|--device-address) [ $# -ge 2 ] || die "$1 needs an address"; device_address=$2; shift 2 ;;
      *) die "unknown option for up: $1" ;;
    esac
  done
  [ ${#tool_addresses[@]} -gt 0 ] || tool_addresses=(10.77.0.1/24)
  need_root
  if ns_exists "$TOOL_NS" || ns_exists "$DEV_NS"; then die "already up (tools/testnet.sh down first)"; fi

  # Undo a half-made network if any step fails.
  trap 'cmd_down >/dev/null 2>&1 || true' ERR
  ip netns add "$TOOL_NS"
  ip netns add "$DEV_NS"
  # The pair is created inside the tool's namespace, so it never exists on the host.
  ip -n "$TOOL_NS" link add "$TOOL_IF" type veth peer name "$DEV_IF"
  ip -n "$TOOL_NS" link set "$DEV_IF" netns "$DEV_NS"
  for address in "${tool_addresses[@]}"; do
    ip -n "$TOOL_NS" addr add "$address" dev "$TOOL_IF"
  done
  ip -n "$DEV_NS" addr add "$device_address" dev "$DEV_IF"
  for ns in "$TOOL_NS" "$DEV_NS"; do ip -n "$ns" link set lo up; done
  ip -n "$TOOL_NS" link set "$TOOL_IF" up
  ip -n "$DEV_NS" link set "$DEV_IF" up
  trap - ERR
  echo "testnet up: $TOOL_NS/$TOOL_IF ${tool_addresses[*]}  <->  $DEV_NS/$DEV_IF $device_address"
}

cmd_down() {
  need_root
  local ns pid
  for ns in "$DEV_NS" "$TOOL_NS"; do
    ns_exists "$ns" || continue
    # Only processes inside our own namespaces, each by its id.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
  done
  for ns in "$DEV_NS" "$TOOL_NS"; do
    ns_exists "$ns" || continue
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.2
    done
    ip netns del "$ns"  # the veth pair goes with it
  done
  echo "testnet down"
}

cmd_exec() {
  [ $# -ge 2 ] || die "usage: exec tool|dev COMMAND..."
  local side=$1; shift
  local ns
  case "$side" in
    tool) ns=$TOOL_NS ;;
    dev|device) ns=$DEV_NS ;;
    *) die "exec: side must be tool or dev, not $side" ;;
  esac
  need_root
  ns_exists "$ns" || die "not up (tools/testnet.sh up first)"
  exec ip netns exec "$ns" "$@"
}

cmd_status() {
  need_root
  local ns
  for ns in "$TOOL_NS" "$DEV_NS"; do
    if ns_exists "$ns"; then
      echo "== $ns"
      ip -n "$ns" -br addr
    else
      echo "== $ns: not up"
    fi
  done
}

[ $# -ge 1 ] || { usage; exit 2; }
# Every command but help needs root; as another user, the same command again through sudo.
case "$1" in
  up|down|exec|status)
    if [ "$(id -u)" != 0 ] && command -v sudo >/dev/null; then exec sudo -E -- "$0" "$@"; fi ;;
esac
command=$1; shift
case "$command" in
  up) cmd_up "$@" ;;
  down) cmd_down ;;
  exec) cmd_exec "$@" ;;
  status) cmd_status ;;
  -h|--help|help) usage ;;
  *) usage; exit 2 ;;
esac
