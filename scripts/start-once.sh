#!/usr/bin/env bash
# Starts a built instrument application once in a scratch configuration, waits
# until its start-up has finished, ends it with SIGTERM and checks that it exits
# cleanly. A sanitizer report at start or exit fails the run.
#
#   scripts/start-once.sh BUILD_DIR
#
# Uses $DISPLAY when set, otherwise a private Xvfb. Nothing on the machine is
# changed: the desktop configuration records the system commands instead of
# running them, and the application keeps its files in the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:?build directory}
APP="$BUILD/korvan-app/korvan-app"
[ -x "$APP" ] || { echo "no $APP"; exit 1; }

. scripts/sanitizer-env.sh

SCRATCH=$(mktemp -d)
XVFB_PID=
APP_PID=
cleanup() {
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

CONFIG="$SCRATCH/config"
# As the run script places it: every placeholder filled (the certificates'
# dates and the service key pair too), the time-zone link and the device twins.
bash scripts/place-desktop-config.sh "$CONFIG" >/dev/null

if [ -z "${DISPLAY:-}" ]; then
  n=450
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  for i in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n"
fi

OUTPUT="$SCRATCH/output.txt"
(cd "$SCRATCH" && exec "$ROOT/$APP" -d "$CONFIG" -dr "$ROOT/$BUILD/korvan-logic/resources" \
  -dl "$ROOT/$BUILD/korvan-logic/locale" --desktop) >"$OUTPUT" 2>&1 &
APP_PID=$!

started=0
for i in $(seq 1 1200); do
  if grep -q "Korvan App startup finished" "$CONFIG/korvan-app.log" 2>/dev/null; then
    started=1
    break
  fi
  kill -0 "$APP_PID" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" != 1 ]; then
  echo "== the application did not finish its start-up"
  tail -40 "$OUTPUT"
  exit 1
fi
kill -TERM "$APP_PID"
status=0
wait "$APP_PID" || status=$?
APP_PID=
if [ "$status" != 0 ] || ! grep -q "Exit\." "$OUTPUT" || grep -q "Sanitizer" "$OUTPUT"; then
  echo "== the application did not exit cleanly (status $status)"
  tail -60 "$OUTPUT"
  exit 1
fi
echo "== $APP started and exited cleanly"
