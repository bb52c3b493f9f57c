#!/usr/bin/env bash
# What wrong web passwords cost, against a desktop run over loopback addresses
# (not a test: it runs for minutes): a quiet login before and after, a person's
# two typos from one address, and 1, 40, then (after a restart of the
# instrument) 400 addresses guessing one administrator's password, each once a
# minute, while that administrator logs in from a browser that logged in
# before (its cookies kept in a file across the restart).
# scripts/login-limits-client.py prints the figures and fails when one misses
# its goal.
#   scripts/login-limits-check.sh [build dir, default build/run] [minutes, default 4] [port] [first X display]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh login-limits-check "${1:-build/run}"
place_config
set_port_and_service_keys "${3:-0}"
start_xserver "${4:-470}"

status=0
start first
"$PYTHON" scripts/login-limits-client.py "$port" "${2:-4}" first "$OUT/owner-cookies.json" || status=$?
stop
start restarted
"$PYTHON" scripts/login-limits-client.py "$port" "${2:-4}" restarted "$OUT/owner-cookies.json" || status=$?
stop
exit "$status"
