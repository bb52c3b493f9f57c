#!/usr/bin/env bash
# Whether the program's memory keeps growing under ordinary use: starts the
# built application with the desktop configuration (a private configuration
# directory, port and X server), sets up a site and runs rounds of web logins
# (each with its logout) and light requests (wrk's GETs of the clock on
# connections kept open), printing after each round the anonymous memory
# (RssAnon), the heap the allocator holds (from /proc/PID/smaps, [heap] and
# other anonymous mappings) and the resident memory, with the counts so far.
# A build without sanitizers is meant (the sanitizers' own heap would hide
# the program's).
#   scripts/memory-rounds-check.sh [build dir, default build/release] [rounds, 10]
#     [logins a round, 100] [seconds of light requests a round, 20] [first X display to try]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh memory-rounds-check "${1:-build/release}"
place_config
set_port_and_service_keys
start_xserver "${5:-470}"
start rounds
cd scripts
status=0
"$PYTHON" memory-rounds-client.py "$port" "$APP_PID" "${2:-10}" "${3:-100}" "${4:-20}" || status=$?
cd ..
stop
exit "$status"
