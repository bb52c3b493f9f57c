#!/usr/bin/env bash
# Opens the Swagger UI of a desktop run in headless chromium: starts the built
# application with the desktop configuration (on a free port, a private X server
# and a private configuration directory), dumps the UI's DOM after its scripts
# ran, checks that every operation id of the API document appears in it, and
# keeps a screenshot to look at.
#   scripts/swagger-ui-check.sh [build dir, default build/run]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build/run}
APP="$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP: build korvan-app and korvan-logic-resources first"; exit 2; }
OUT="$ROOT/build/swagger-ui-check"
rm -rf "$OUT"; mkdir -p "$OUT/config"; chmod 700 "$OUT/config"
for file in config/desktop/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  sed -e "s|@CONFIG_DIR@|$OUT/config|g" -e "s|@SERVICE_KEY@|$(openssl rand -hex 32)|g" "$file" > "$OUT/config/$name"
done
ln -s /usr/share/zoneinfo/UTC "$OUT/config/localtime"
# A port that is free now, so the run can go beside other instances.
python3 - "$OUT/config/korvan-app-config.json" <<'PY'
import json, socket, sys
path = sys.argv[1]
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
config = json.load(open(path))
config.setdefault("WebServer", {})["RestApiPort"] = port
json.dump(config, open(path, "w"), indent=2)
PY

n=450
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
APP_PID=""
cleanup() { [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null; kill "$XVFB" 2>/dev/null || true; }
trap cleanup EXIT
sleep 1
NO_AT_BRIDGE=1 KORVAN_REFUSE_POWER_COMMANDS=1 DISPLAY=":$n" "$APP" -d "$OUT/config" \
  -dr "$BUILD/korvan-logic/resources" -dl "$BUILD/korvan-logic/locale" --desktop > "$OUT/app.out" 2>&1 &
APP_PID=$!
port=""
for i in $(seq 1 120); do
  port=$(grep -ho "Web server created on port [0-9]*" "$OUT/config"/*.log "$OUT/app.out" 2>/dev/null | head -1 | grep -o "[0-9]*$" || true)
  [ -n "$port" ] && break
  sleep 1
done
[ -n "$port" ] || { echo "the application did not report its port"; exit 1; }
echo "desktop run answers on port $port"
curl -sf "http://127.0.0.1:$port/api-docs/oas-3.0.0.json" > "$OUT/oas-3.0.0.json"
CHROMIUM=(chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$OUT/profile"
          --virtual-time-budget=15000 --window-size=1280,2000)
"${CHROMIUM[@]}" --dump-dom "http://127.0.0.1:$port/swagger/ui" > "$OUT/dom.html" 2> "$OUT/chromium.log"
"${CHROMIUM[@]}" --screenshot="$OUT/swagger-ui.png" "http://127.0.0.1:$port/swagger/ui" 2>> "$OUT/chromium.log"
python3 - "$OUT/oas-3.0.0.json" "$OUT/dom.html" <<'PY'
import json, sys
document = json.load(open(sys.argv[1]))
dom = open(sys.argv[2]).read()
ids = [op["operationId"] for item in document["paths"].values() for op in item.values()]
missing = [i for i in ids if i not in dom]
print(f"{len(ids)} operations in the document, {len(ids) - len(missing)} of their ids in the UI's DOM")
if "swagger-ui" not in dom or "Korvan API" not in dom:
    sys.exit("the UI did not render the document")
if missing:
    sys.exit("missing in the DOM: " + ", ".join(missing))
PY
echo "screenshot: $OUT/swagger-ui.png"
