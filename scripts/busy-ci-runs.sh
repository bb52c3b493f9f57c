#!/usr/bin/env bash
# Runs the test command (.ci/run, as CI runs it) on fresh clones of the
# current commit, one run after another, and prints each run's time and result
# with the time of each of its steps. With "busy", a second clone builds the
# whole project again and again meanwhile, with no compiler cache and twice as
# many jobs as processors, so that every core stays busy; with CORES, the runs
# are held to those processors (CORES=0,1: a machine of two cores).
# Everything lives in build/busy-ci: the clones, a compiler cache of their own
# (empty at the first run; later runs find it warm, as a CI machine with a
# cache would) and a log a run.
#   scripts/busy-ci-runs.sh [runs, default 3] [busy|quiet, default busy]
#   CORES=0,1 scripts/busy-ci-runs.sh 1 quiet
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-3}
MODE=${2:-busy}
OUT="$ROOT/build/busy-ci"
mkdir -p "$OUT"
COMMIT=$(git rev-parse HEAD)
STOP="$OUT/stop-load"

LOAD_PID=
cleanup() {
  touch "$STOP"
  [ -n "$LOAD_PID" ] && kill -- -"$LOAD_PID" 2>/dev/null
  return 0
}
trap cleanup EXIT

if [ "$MODE" = busy ]; then
  rm -f "$STOP"
  rm -rf "$OUT/load"
  git clone -q "$ROOT" "$OUT/load"
  git -C "$OUT/load" checkout -q "$COMMIT"
  setsid bash -c '
    cd "$1"
    round=0
    while [ ! -e "$2" ]; do
      round=$((round + 1))
      rm -rf build/load
      CCACHE_DISABLE=1 cmake -S . -B build/load -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVAN_BENCH=OFF >/dev/null 2>&1
      start=$SECONDS
      CCACHE_DISABLE=1 cmake --build build/load -j$(( $(nproc) * 2 )) >/dev/null 2>&1 || true
      echo "load: build round $round took $((SECONDS - start)) s"
    done
  ' load "$OUT/load" "$STOP" >>"$OUT/load.log" 2>&1 &
  LOAD_PID=$!
  # The load is under way before the first run starts.
  sleep 30
fi

PIN=()
[ -n "${CORES:-}" ] && PIN=(taskset -c "$CORES")
failed=0
for run in $(seq 1 "$RUNS"); do
  rm -rf "$OUT/clone"
  git clone -q "$ROOT" "$OUT/clone"
  git -C "$OUT/clone" checkout -q "$COMMIT"
  log="$OUT/run-$run.log"
  start=$SECONDS
  status=0
  (cd "$OUT/clone" && CI=true CCACHE_DIR="$OUT/ccache" "${PIN[@]}" bash .ci/run) >"$log" 2>&1 || status=$?
  echo "run $run of $RUNS ($MODE${CORES:+, cores $CORES}, load $(cut -d' ' -f1-3 /proc/loadavg)):" \
    "status $status in $((SECONDS - start)) s"
  grep -E "^== .* took |tests passed|tests failed|\(Failed\)|\(Timeout\)" "$log" | sed 's/^/    /'
  [ "$status" = 0 ] || failed=$((failed + 1))
done
echo "$((RUNS - failed)) of $RUNS runs passed (logs in $OUT)"
[ "$failed" = 0 ]
