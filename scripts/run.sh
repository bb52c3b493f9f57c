#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the instrument application and starts it
# with simulated hardware. Without a display it runs under a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF
cmake --build build/run --target korvan-app

APP=(build/run/korvan-app/korvan-app "$@")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 320x240x24" "${APP[@]}"
fi
exec "${APP[@]}"
