#!/usr/bin/env bash
# Plays the head's network gateway gone bad against the desktop run and prints,
# per mode, the longest main-loop gap, the ERROR lines and the audit rows a
# minute, beside the same figures of the simulated head in the same session.
# Not a test: it prints its counts and takes about (6 x SECONDS + 90) seconds.
#
#   scripts/hostile-gateway-check.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR is a non-sanitizer build with korvan-app and korvan-logic-resources
# (default build/run, as scripts/run.sh builds it); SECONDS per mode (default 30).
# The gateway is a TCP server on 127.0.0.1 that the run's configuration names;
# nothing else is ever contacted. The loop gap comes from a 10 ms GLib timer
# preloaded into the application (scripts/loop-gap-meter.c). KORVAN_DISPLAY and
# KORVAN_REST_PORT choose the first X display tried and the REST port.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_MODE=${2:-30}
source scripts/web-check-common.sh hostile-gateway "${1:-build/run}"

cc -shared -fPIC -O2 -o "$OUT/loop-gap-meter.so" scripts/loop-gap-meter.c $(pkg-config --cflags --libs glib-2.0)
start_xserver "${KORVAN_DISPLAY:-99}"
place_config
set_port_and_service_keys "${KORVAN_REST_PORT:-0}"
export LD_PRELOAD="$OUT/loop-gap-meter.so" LOOP_GAP_FILE="$OUT/gaps.txt"

echo "== simulated head (baseline), $SECONDS_PER_MODE s"
start simulated
sleep 10  # the start is not measured
"$PYTHON" scripts/hostile-gateway.py measure "$OUT" "simulated head" "$SECONDS_PER_MODE"
stop

echo "== hostile gateway on 127.0.0.1, $SECONDS_PER_MODE s per mode"
rm -f "$OUT/gateway-ready"
"$PYTHON" scripts/hostile-gateway.py serve "$OUT/config/korvan-app-config.json" "$OUT" "$SECONDS_PER_MODE" &
GATEWAY=$!
trap 'kill "$GATEWAY" 2>/dev/null || true; cleanup' EXIT
for i in $(seq 1 50); do [ -e "$OUT/gateway-ready" ] && break; sleep 0.2; done
start gateway
status=0
wait "$GATEWAY" || status=$?
stop
[ "$status" -eq 0 ] || exit "$status"
echo "== per window (the application's output is complete only once it ended)"
"$PYTHON" scripts/hostile-gateway.py report "$OUT"
