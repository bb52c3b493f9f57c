#!/usr/bin/env bash
# How a colleague fares while connections that do nothing churn: idle ones,
# heads and bodies sent one byte every 2 s, clock reads every 5 s on kept
# connections, each opened again as soon as it is closed, from 16 /24s x 4
# addresses x 16 of each kind (4,096 sockets). Prints the colleague's median
# clock read and login rounds under the churn beside its quiet figures of the
# same run (net-attack-client.py "churn"), against a desktop run in a network
# namespace of its own: nothing of it reaches the machine's own network.
# Needs root (for the namespace).
#   scripts/idle-churn-check.sh [build dir, default build/release] [first X display to try]
# OPEN_FILES=n: the program's limit of open files (default 1024, as on the instrument).
# NETNS_PREFIX=name: the start of the namespace's name (default hdrq).
set -euo pipefail
cd "$(dirname "$0")/.."
NS="${NETNS_PREFIX:-hdrq}-$$"
ip netns add "$NS"
trap 'ip netns del "$NS" 2>/dev/null || true' EXIT
ip -n "$NS" link set lo up
ip netns exec "$NS" env OPEN_FILES="${OPEN_FILES:-1024}" \
  bash scripts/net-attack-check.sh "${1:-build/release}" "" "${2:-416}" churn
