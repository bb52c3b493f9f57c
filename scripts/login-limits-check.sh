#!/usr/bin/env bash
# What wrong web passwords cost, against a desktop run over loopback addresses
# (not a test: it runs for minutes): a quiet login before and after, a person's
# two typos from one address, and forty addresses guessing one administrator's
# password once a minute each while that administrator logs in from an address
# it has used before. scripts/login-limits-client.py prints the figures and
# fails when one misses its goal.
#   scripts/login-limits-check.sh [build dir, default build/run] [minutes, default 5] [port] [first X display]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh login-limits-check "${1:-build/run}"
place_config
set_port_and_service_keys "${3:-0}"
start_xserver "${4:-470}"

run_client run scripts/login-limits-client.py "${2:-5}"
