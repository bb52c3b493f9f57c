#!/usr/bin/env bash
# Runs the test command (.ci/run, as CI runs it) on fresh clones of the
# current commit, one run after another, and prints each run's time and result
# with the time of each of its steps. With "busy", LOADS other clones (two
# unless told) build the whole project again and again meanwhile, with no
# compiler cache and twice as many jobs as processors each, so that every core
# stays busy; with CORES, the runs are held to those processors (CORES=0,1: a
# machine of two cores). With PARALLEL=1 the runs go side by side instead of one
# after another, the second and later once the first has built its tests.
# With TARGET_LOAD, processes that keep a processor busy each (a plain loop at
# normal priority) are added and taken away every 15 s so that the machine's
# one-minute load stays near that figure for as long as the runs last, however
# much the runs themselves bring at each step.
# Everything lives in OUT (build/busy-ci unless told): the clones, a compiler
# cache of their own (empty at the first run; later runs find it warm, as a CI
# machine with a cache would) and a log a run. Each run sees its clone at one
# path, OUT/clone, in a mount namespace of its own: the cache only serves a
# file compiled at the same path, and side by side each run still has a clone
# of its own.
#   scripts/busy-ci-runs.sh [runs, default 3] [busy|quiet, default busy]   (as root: the mount namespaces)
#   CORES=0,1 scripts/busy-ci-runs.sh 1 quiet
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${1:-3}
MODE=${2:-busy}
OUT=${OUT:-"$ROOT/build/busy-ci"}
LOADS=${LOADS:-2}
TARGET_LOAD=${TARGET_LOAD:-0}
PARALLEL=${PARALLEL:-0}
[ "$(id -u)" = 0 ] || { echo "needs root (each run's clone is mounted at one path in a mount namespace)"; exit 1; }
mkdir -p "$OUT"
COMMIT=$(git rev-parse HEAD)
STOP="$OUT/stop-load"

LOAD_PIDS=()
cleanup() {
  touch "$STOP"
  [ -n "${SAMPLER:-}" ] && kill "$SAMPLER" 2>/dev/null
  for pid in "${LOAD_PIDS[@]}"; do kill -- -"$pid" 2>/dev/null; done
  return 0
}
trap cleanup EXIT

rm -f "$STOP"
if [ "$MODE" = busy ]; then
  if [ "$TARGET_LOAD" -gt 0 ]; then
    setsid bash -c '
      spinners=()
      # Nearly as many as the target at once, then small steps: the one-minute load
      # lags behind, and large steps overshoot it.
      for i in $(seq 8 "$2"); do
        bash -c "while [ ! -e \"\$1\" ]; do :; done" spin "$1" &
        spinners+=($!)
      done
      while [ ! -e "$1" ]; do
        load=$(cut -d" " -f1 /proc/loadavg)
        step=$(awk -v l="$load" -v t="$2" "BEGIN { d = (t - l) / 4; d = d > 4 ? 4 : d < -4 ? -4 : d; printf \"%d\", d }")
        while [ "$step" -gt 0 ] && [ "${#spinners[@]}" -lt 200 ]; do
          bash -c "while [ ! -e \"\$1\" ]; do :; done" spin "$1" &
          spinners+=($!)
          step=$((step - 1))
        done
        while [ "$step" -lt -1 ] && [ "${#spinners[@]}" -gt 0 ]; do
          kill "${spinners[-1]}" 2>/dev/null
          unset "spinners[-1]"
          step=$((step + 1))
        done
        echo "$(date +%T) load $load, spinners ${#spinners[@]}"
        sleep 15
      done
      kill "${spinners[@]}" 2>/dev/null
    ' spin "$STOP" "$TARGET_LOAD" >>"$OUT/spin.log" 2>&1 &
    LOAD_PIDS+=($!)
  fi
  # The first run starts once the load is there (at most ten minutes on).
  for wait in $(seq 1 120); do
    awk -v t="$TARGET_LOAD" '{ exit !($1 >= t - 4) }' /proc/loadavg && break
    sleep 5
  done
  for l in $(seq 1 "$LOADS"); do
    rm -rf "$OUT/load-$l"
    git clone -q "$ROOT" "$OUT/load-$l"
    git -C "$OUT/load-$l" checkout -q "$COMMIT"
    setsid bash -c '
      cd "$1"
      round=0
      while [ ! -e "$2" ]; do
        round=$((round + 1))
        rm -rf build/load
        CCACHE_DISABLE=1 cmake -S . -B build/load -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVAN_BENCH=OFF >/dev/null 2>&1
        start=$SECONDS
        CCACHE_DISABLE=1 cmake --build build/load -j$(( $(nproc) * 2 )) >/dev/null 2>&1 || true
        echo "load $3: build round $round took $((SECONDS - start)) s"
      done
    ' load "$OUT/load-$l" "$STOP" "$l" >>"$OUT/load.log" 2>&1 &
    LOAD_PIDS+=($!)
  done
  # The load is under way before the first run starts.
  sleep 30
fi

# The machine's load, every 30 s, so that each run can say what it ran under.
( while [ ! -e "$STOP" ]; do echo "$SECONDS $(cut -d' ' -f1 /proc/loadavg)"; sleep 30; done ) >"$OUT/load-samples.txt" &
SAMPLER=$!
load_between() {
  awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++; s += $2; if (!n0++ || $2 < lo) lo = $2; if ($2 > hi) hi = $2 }
    END { if (n) printf "load over the run: min %.0f, mean %.0f, max %.0f", lo, s / n, hi }' "$OUT/load-samples.txt"
}

PIN=()
[ -n "${CORES:-}" ] && PIN=(taskset -c "$CORES")
one_run() {
  local run=$1 dir="$OUT/clone-$1" log="$OUT/run-$1.log" start=$SECONDS status=0
  rm -rf "$dir"
  git clone -q "$ROOT" "$dir"
  git -C "$dir" checkout -q "$COMMIT"
  mkdir -p "$OUT/clone"
  CI=true CCACHE_DIR="$OUT/ccache" "${PIN[@]}" unshare -m bash -c \
    'mount --bind "$1" "$2" && cd "$2" && exec bash .ci/run' run "$dir" "$OUT/clone" >"$log" 2>&1 || status=$?
  {
    echo "run $run of $RUNS ($MODE${CORES:+, cores $CORES}, load $(cut -d' ' -f1-3 /proc/loadavg)):" \
      "status $status in $((SECONDS - start)) s; $(load_between "$start" "$SECONDS")"
    # Each step's time, and after each pass of the tests its slowest test.
    awk '/ Test +#[0-9]+: .* sec$/ { t = $(NF - 1) + 0; if (t > top) { top = t; name = $4 } }
      /^== .* took / { print; if (top) printf "      slowest test of that step: %s, %.0f s\n", name, top; top = 0 }
      /tests passed|tests failed|\((Failed|Timeout)\)/ { print }' "$log" | sed 's/^/    /'
  } >"$OUT/summary-$run.txt"
  cat "$OUT/summary-$run.txt"
  return "$status"
}
failed=0
if [ "$PARALLEL" = 1 ]; then
  pids=()
  one_run 1 & pids+=($!)
  # The later runs start once the first has built its tests, and find the
  # cache warm.
  while kill -0 "${pids[0]}" 2>/dev/null && ! grep -qs '^== the sanitizer build took' "$OUT/run-1.log"; do
    sleep 10
  done
  for run in $(seq 2 "$RUNS"); do one_run "$run" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
else
  for run in $(seq 1 "$RUNS"); do one_run "$run" || failed=$((failed + 1)); done
fi
echo "$((RUNS - failed)) of $RUNS runs passed (logs in $OUT)"
[ "$failed" = 0 ]
