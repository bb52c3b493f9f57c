# What the desktop-run checks with a browser-side Python client share; sourced
# from the repository's root by scripts/web-*-check.sh:
#   source scripts/web-check-common.sh NAME BUILD_DIR
# sets APP, PYTHON and OUT (build/NAME, emptied) and gives the steps: place the
# desktop configuration in $OUT/config, give it a free port, start a private X
# server, start and stop the built application on it ($port is the port it answers on).
ROOT=$(pwd)
BUILD=$2
APP="$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP: build korvan-app and korvan-logic-resources first"; exit 2; }
# Debian's Python, which has python3-nacl, even where another python3 comes first.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
OUT="$ROOT/build/$1"
rm -rf "$OUT"; mkdir -p "$OUT/config"; chmod 700 "$OUT/config"

# The desktop configuration as the run script places it, service-token key pair included.
place_config() {
  bash scripts/place-desktop-config.sh "$OUT/config" >/dev/null
}

# The port given ($1), or one that is free now.
set_port_and_service_keys() {
  "$PYTHON" - "$OUT/config/korvan-app-config.json" "${1:-0}" <<'PY'
import json, socket, sys
path, port = sys.argv[1], int(sys.argv[2])
if port == 0:
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
config = json.load(open(path))
config.setdefault("WebServer", {})["RestApiPort"] = port
json.dump(config, open(path, "w"), indent=2)
PY
}

# The first free display from $1 on; stopped, with the application, on exit.
start_xserver() {
  n=$1
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB=$!
  APP_PID=""
  trap cleanup EXIT
  sleep 1
}

cleanup() { [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null; kill "$XVFB" 2>/dev/null || true; }

start() {
  : > "$OUT/app-$1.out"
  NO_AT_BRIDGE=1 KORVAN_REFUSE_POWER_COMMANDS=1 DISPLAY=":$n" "$APP" -d "$OUT/config" \
    -dr "$BUILD/korvan-logic/resources" -dl "$BUILD/korvan-logic/locale" --desktop > "$OUT/app-$1.out" 2>&1 &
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

# Starts the application ($1 names the run), runs the Python client $2 with the
# port and the further arguments, stops the application and exits with the
# client's status.
run_client() {
  start "$1"
  local status=0
  "$PYTHON" "$2" "$port" "${@:3}" || status=$?
  stop
  exit "$status"
}
