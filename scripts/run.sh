#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the instrument application and starts it
# with simulated hardware. Without a display it runs under a private Xvfb and prints
# how to take a screenshot of it.
#
# Nothing on this machine is changed by the run: commands that need root (Wi-Fi,
# packet filter, clock) are recorded in build/run/config/system-commands.log
# instead of being run, and the application keeps its files in build/run/config:
# the desktop configuration (config/desktop) is copied there on the first run, and
# files that already exist there are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd -P)

step() { echo "==> $*"; }

step "Checking the Debian packages the project needs (installs the missing ones)"
bash scripts/install-deps.sh
step "Configuring the build in build/run"
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF
step "Building the application (the first build takes several minutes; ninja counts the steps)"
# One line per finished step with the count and the time so far, also without a terminal.
NINJA_STATUS="[%f/%t %es] " cmake --build build/run --target korvan-app korvan-logic-resources

RUN_DIR="$ROOT/build/run/config"
step "Placing the desktop configuration in $RUN_DIR (files already there are kept)"
bash scripts/place-desktop-config.sh "$RUN_DIR"
# KORVAN_REST_PORT=n: the REST port, written into the run directory's
# configuration so that it holds for later starts (and the clients) too; a
# second run beside another one needs a port of its own.
if [ -n "${KORVAN_REST_PORT:-}" ]; then
  case "$KORVAN_REST_PORT" in
    *[!0-9]*) echo "KORVAN_REST_PORT must be a port number, not '$KORVAN_REST_PORT'" >&2; exit 2 ;;
  esac
  step "Setting the REST port to $KORVAN_REST_PORT in $RUN_DIR/korvan-app-config.json"
  /usr/bin/python3 - "$RUN_DIR/korvan-app-config.json" "$KORVAN_REST_PORT" <<'PY'
import fcntl, json, os, sys
path, port = sys.argv[1], int(sys.argv[2])
if not 1 <= port <= 65535:
    sys.exit(f"KORVAN_REST_PORT must lie between 1 and 65535, not {port}")
# The application's own lock on its directory: a run that holds it keeps its
# port, and this start would be refused anyway.
lock = os.open(os.path.join(os.path.dirname(path), "korvan-app.lock"), os.O_RDWR | os.O_CREAT, 0o600)
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    holder = os.pread(lock, 32, 0).decode(errors="replace").strip()
    sys.exit(f"korvan-app: the configuration directory {os.path.dirname(path)} is in use by "
             f"{'process ' + holder if holder.isdigit() else 'another process'}; its port stays as it is")
with open(path) as file:
    config = json.load(file)
config.setdefault("WebServer", {})["RestApiPort"] = port
with open(path + ".new", "w") as file:
    json.dump(config, file, indent=2)
    file.write("\n")
    file.flush()
    os.fsync(file.fileno())
os.chmod(path + ".new", 0o600)
os.replace(path + ".new", path)
PY
fi

APP=(build/run/korvan-app/korvan-app -d "$RUN_DIR"
     -dr "$ROOT/build/run/korvan-logic/resources" -dl "$ROOT/build/run/korvan-logic/locale" --desktop "$@")
if [ -n "${DISPLAY:-}" ]; then
  step "Starting the instrument on the display $DISPLAY (the window's close button or Ctrl+C ends it)"
  exec "${APP[@]}"
fi

# No display of our own: a private X server of the instrument's screen size.
# Another run may take the same free number at the same moment: Xvfb then
# refuses it (its lock), and the next number is tried.
XVFB_PID=
trap '[ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true' EXIT
for n in $(seq 99 199); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for i in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$XVFB_PID" 2>/dev/null && break 2
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill "$XVFB_PID" 2>/dev/null || true
  wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=
done
# The socket may be the other run's, while ours is still ending on the lock.
[ -n "$XVFB_PID" ] && sleep 0.5 && ! kill -0 "$XVFB_PID" 2>/dev/null && XVFB_PID=
[ -n "$XVFB_PID" ] || { echo "run.sh: no private X server could be started (Xvfb :99 to :199)" >&2; exit 1; }
step "No display: started a private X server :$n"
cat <<TEXT
==> Starting the instrument on the private display :$n (Ctrl+C ends it)
    Screenshot:  DISPLAY=:$n scrot -o $ROOT/build/run/screenshot.png
    Keys:        DISPLAY=:$n xdotool key F5     (power button; F12 plugs the memory stick)
    Log:         $RUN_DIR/korvan-app.log
TEXT
DISPLAY=":$n" "${APP[@]}"
