#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang and runs each for the given
# number of seconds (default 20), as many at a time as there are CPUs
# (FUZZ_RUN_JOBS; FUZZ_JOBS sets the build's jobs). A finding fails the run with the crashing input kept in
# build/fuzz/findings/.
#   scripts/fuzz.sh [seconds] [name-pattern]
#   FUZZ_BUILD_ONLY=1 scripts/fuzz.sh   builds the targets and stops
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-20}
PATTERN=${2:-}
JOBS=${FUZZ_JOBS:-$(nproc)}
RUN_JOBS=${FUZZ_RUN_JOBS:-$JOBS}

# Optimised as fuzzing builds usually are (-O1, line tables for the reports) and
# compiled in batches (a unity build): about 40 % less processor time than -O2
# with full debug information, file by file.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DCMAKE_UNITY_BUILD=ON \
  -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF >/dev/null
cmake --build build/fuzz -j"$JOBS" --target fuzz-all
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
mkdir -p build/fuzz/findings

# One target: its own corpus, its log in build/fuzz/<name>.log, status 1 on a finding.
run_one() {
  local name=$1 corpus seeds=()
  corpus=$(mktemp -d)
  # A seed directory beside the target, when there is one, starts the corpus.
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  if "build/fuzz/fuzz/$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="build/fuzz/findings/$name-" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    rm -rf "$corpus"
    echo "== $name: $(grep -E '^Done|stat::number_of_executed_units' "build/fuzz/$name.log" | tail -1)"
  else
    rm -rf "$corpus"
    tail -30 "build/fuzz/$name.log"
    echo "== $name FOUND A FAULT (log build/fuzz/$name.log)"
    return 1
  fi
}
export -f run_one
export SECONDS_EACH

names=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  if [ -n "$PATTERN" ] && [[ "$name" != *$PATTERN* ]]; then
    continue
  fi
  names+=("$name")
done
echo "== ${#names[@]} targets, ${SECONDS_EACH}s each, $RUN_JOBS at a time"
# The targets are independent: they run side by side, one per job.
status=0
printf '%s\n' "${names[@]}" | xargs -P "$RUN_JOBS" -I{} bash -c 'run_one "$1"' _ {} || status=1
exit $status
