#!/usr/bin/env bash
# Walks the service engineer's four procedures (flow calibration As-Found and
# adjusted As-Left, leak test, manual timer check, time calibration) through a
# desktop run with a Python client over REST, signs the four certificates, and
# prints each result:
#   scripts/service-walk-check.sh [build dir, default build/run] [--quick]
# The application runs with the desktop configuration as shipped (a free port,
# a private X server and configuration directory) inside a network namespace
# of this script's own, where chronyd serves the time calibration on
# 127.0.0.1:123 without touching any clock (-x). --quick shortens the timer
# check's countdown (300 s) to 60 s and the time calibration (100 s) to 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${KORVAN_OWN_NETNS:-}" ]; then
  # Root needs no user namespace; anyone else maps themselves to root in one.
  flags=--net
  [ "$(id -u)" = 0 ] || flags="--net --map-root-user"
  exec env KORVAN_OWN_NETNS=1 unshare $flags -- bash "$0" "$@"
fi
ip link set lo up

BUILD=build/run
QUICK=0
for argument in "$@"; do
  case "$argument" in
    --quick) QUICK=1 ;;
    *) BUILD=$argument ;;
  esac
done
source scripts/web-check-common.sh service-walk-check "$BUILD"
place_config
set_port_and_service_keys
if [ "$QUICK" = 1 ]; then
  "$PYTHON" - "$OUT/config/korvan-app-config.json" <<'PY'
import json, sys
path = sys.argv[1]
config = json.load(open(path))
config.setdefault("ManualTimerCheck", {}).update({"TimerCheckDuration": 60, "StartCountdown": 2})
config.setdefault("TimeCalibration", {})["DurationInSeconds"] = 20
json.dump(config, open(path, "w"), indent=2)
PY
fi

command -v chronyd >/dev/null || { echo "chronyd is missing: bash scripts/install-deps.sh"; exit 2; }
chronyd -x -d -u root -f "$OUT/config/chrony-desktop.conf" > "$OUT/chronyd.out" 2>&1 &
CHRONYD=$!
start_xserver 480
trap 'cleanup; kill "$CHRONYD" 2>/dev/null || true' EXIT

start walk
status=0
"$PYTHON" scripts/service-walk-client.py "$port" "$OUT/config" ":$n" || status=$?
stop
exit "$status"
