#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the instrument application and starts it
# with simulated hardware. Without a display it runs under a private Xvfb.
#
# The application keeps its files in build/run/config: the desktop configuration
# (config/desktop) is copied there on the first run, and files that already exist
# there are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF
cmake --build build/run --target korvan-app korvan-logic-resources

RUN_DIR="$ROOT/build/run/config"
mkdir -p "$RUN_DIR"
chmod 700 "$RUN_DIR"
for file in config/desktop/*; do
  name=$(basename "$file")
  [ "$name" = README.md ] && continue
  if [ ! -e "$RUN_DIR/$name" ]; then
    sed "s|@CONFIG_DIR@|$RUN_DIR|g" "$file" > "$RUN_DIR/$name"
  fi
done
# The time-zone link the application changes; never the machine's own.
if [ ! -e "$RUN_DIR/localtime" ] && [ ! -L "$RUN_DIR/localtime" ]; then
  ln -s /usr/share/zoneinfo/UTC "$RUN_DIR/localtime"
fi

APP=(build/run/korvan-app/korvan-app -d "$RUN_DIR"
     -dr "$ROOT/build/run/korvan-logic/resources" -dl "$ROOT/build/run/korvan-logic/locale" "$@")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 320x240x24" "${APP[@]}"
fi
exec "${APP[@]}"
