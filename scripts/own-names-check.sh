#!/usr/bin/env bash
# Where the web server's own names come from, against a desktop run in a user,
# network and mount namespace of its own (not a test): a second address on its
# loopback interface stands for its site address (10.77.0.5), and its resolver is a hostile DNS
# server (scripts/own-names-dns.py) that answers every reverse query
# "evil.example" and counts the queries. scripts/own-names-client.py prints
# requests to that reverse name served, DNS queries caused by foreign Hosts,
# and own names refused while the resolver is silent (each with goal 0).
#   scripts/own-names-check.sh [build dir, default build/run] [port] [first X display]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVAN_OWN_NAMES_NAMESPACE:-}" ]; then
  exec unshare --user --map-root-user --net --mount env KORVAN_OWN_NAMES_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up
ip addr add 10.77.0.5/32 dev lo
source scripts/web-check-common.sh own-names-check "${1:-build/run}"
echo "nameserver 127.0.0.1" > "$OUT/resolv.conf"
mount --bind "$OUT/resolv.conf" /etc/resolv.conf
: > "$OUT/dns-queries"
"$PYTHON" scripts/own-names-dns.py "$OUT/dns-queries" &
DNS=$!
place_config
set_port_and_service_keys "${2:-0}"
start_xserver "${3:-480}"
trap 'cleanup; kill "$DNS" 2>/dev/null || true' EXIT

run_client run scripts/own-names-client.py "$OUT/dns-queries" "$DNS"
