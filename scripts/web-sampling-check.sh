#!/usr/bin/env bash
# Starts a sampling run from the browser's side through a desktop run with a
# Python client: the built application with the desktop configuration (a free
# port, a private X server and a private configuration directory, the simulated
# head), the run started and followed
# to its end on the instrument's screen, and its last result.
#   scripts/web-sampling-check.sh [build dir, default build/run]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/web-check-common.sh web-sampling-check "${1:-build/run}"
place_config
# No plate to scan and no reminder to remove it: the instrument waits for a
# start rather than for a barcode, and shows the result when the run is done.
"$PYTHON" - "$OUT/config/instrument-settings.json" <<'PY'
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["Settings"]["BarcodeScanNutrientPlate"] = False
settings["Settings"]["ShowReminderScreenRemovePetriDish"] = False
json.dump(settings, open(path, "w"), indent=2)
PY
set_port_and_service_keys
start_xserver 470

start first
"$PYTHON" scripts/web-sampling-client.py "$port" "$OUT"
stop
