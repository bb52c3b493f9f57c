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
ROOT=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF
cmake --build build/run --target korvan-app korvan-logic-resources

RUN_DIR="$ROOT/build/run/config"
mkdir -p "$RUN_DIR"
chmod 700 "$RUN_DIR"
# The service key of this run: random, made once with the configuration.
SERVICE_KEY=$(openssl rand -hex 32)
for file in config/desktop/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  if [ ! -e "$RUN_DIR/$name" ]; then
    sed -e "s|@CONFIG_DIR@|$RUN_DIR|g" -e "s|@SERVICE_KEY@|$SERVICE_KEY|g" "$file" > "$RUN_DIR/$name"
    chmod 600 "$RUN_DIR/$name"
  fi
done
# The time-zone link the application changes; never the machine's own.
if [ ! -e "$RUN_DIR/localtime" ] && [ ! -L "$RUN_DIR/localtime" ]; then
  ln -s /usr/share/zoneinfo/UTC "$RUN_DIR/localtime"
fi

APP=(build/run/korvan-app/korvan-app -d "$RUN_DIR"
     -dr "$ROOT/build/run/korvan-logic/resources" -dl "$ROOT/build/run/korvan-logic/locale" "$@")
if [ -n "${DISPLAY:-}" ]; then
  exec "${APP[@]}"
fi

# No display of our own: a private X server of the instrument's screen size.
n=99
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
trap 'kill "$XVFB_PID" 2>/dev/null || true' EXIT
for i in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
cat <<TEXT
The instrument runs on the private display :$n (Ctrl+C ends it).
  Screenshot:  DISPLAY=:$n scrot -o $ROOT/build/run/screenshot.png
  Log:         $RUN_DIR/korvan-app.log
TEXT
DISPLAY=":$n" "${APP[@]}"
