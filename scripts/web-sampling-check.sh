#!/usr/bin/env bash
# Starts a sampling run from the browser's side through a desktop run with a
# Python client: the built application with the desktop configuration (a free
# port, a private X server and a private configuration directory, the simulated
# head), the run started and followed
# to its end on the instrument's screen, and its last result.
#   scripts/web-sampling-check.sh [build dir, default build/run]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build/run}
APP="$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP: build korvan-app and korvan-logic-resources first"; exit 2; }
# Debian's Python, which has python3-nacl, even where another python3 comes first.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
OUT="$ROOT/build/web-sampling-check"
rm -rf "$OUT"; mkdir -p "$OUT/config"; chmod 700 "$OUT/config"
for file in config/desktop/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  sed -e "s|@CONFIG_DIR@|$OUT/config|g" -e "s|@SERVICE_KEY@|$(openssl rand -hex 32)|g" -e "s|@NOW@|$(date +%s)|g" \
    "$file" > "$OUT/config/$name"
done
ln -s /usr/share/zoneinfo/UTC "$OUT/config/localtime"
# A slot calibrated for a lid a remote start can name ("lid 1"; the desktop
# certificate's "LID100" lacks the blank a remote lid always has).
sed -i 's/"LID100"/"Lid 1"/' "$OUT/config/flow_certificate_as_left.json"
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
# A port that is free now; service tokens signed with a key pair of this run.
"$PYTHON" - "$OUT/config/korvan-app-config.json" <<'PY'
import json, socket, sys
from nacl.signing import SigningKey
path = sys.argv[1]
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
key = SigningKey.generate()
config = json.load(open(path))
config.setdefault("WebServer", {})["RestApiPort"] = port
users = config.setdefault("UserManager", {})
users["ServiceKey"] = bytes(key.verify_key).hex()
users["ServicePrivateKey"] = (bytes(key) + bytes(key.verify_key)).hex()
users["AllowServiceEngineerTokenCreationForUserAdmin"] = True
json.dump(config, open(path, "w"), indent=2)
PY

n=470
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
APP_PID=""
cleanup() { [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null; kill "$XVFB" 2>/dev/null || true; }
trap cleanup EXIT
sleep 1

start() {
  : > "$OUT/app-$1.out"
  NO_AT_BRIDGE=1 KORVAN_REFUSE_POWER_COMMANDS=1 DISPLAY=":$n" "$APP" -d "$OUT/config" \
    -dr "$BUILD/korvan-logic/resources" -dl "$BUILD/korvan-logic/locale" > "$OUT/app-$1.out" 2>&1 &
  APP_PID=$!
  port=""
  for i in $(seq 1 120); do
    port=$(grep -ho "Web server created on port [0-9]*" "$OUT/app-$1.out" 2>/dev/null | head -1 | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && curl -s -o /dev/null "http://127.0.0.1:$port/api/user-manager/device-login-state" && break
    sleep 1
  done
  [ -n "$port" ] || { echo "the application did not report its port"; exit 1; }
  echo "desktop run ($1) answers on port $port"
}

stop() {
  kill -TERM "$APP_PID"
  for i in $(seq 1 60); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.5; done
  kill -KILL "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

start first
"$PYTHON" scripts/web-sampling-client.py "$port" "$OUT"
stop
