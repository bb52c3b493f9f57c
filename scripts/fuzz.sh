#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang and runs each for the given
# number of seconds (default 20). Findings stop the run with the crashing input
# kept in build/fuzz/findings/.
#   scripts/fuzz.sh [seconds] [name-pattern]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-20}
PATTERN=${2:-}
JOBS=${FUZZ_JOBS:-3}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF >/dev/null
cmake --build build/fuzz -j"$JOBS" --target fuzz-all

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
mkdir -p build/fuzz/findings
status=0
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  if [ -n "$PATTERN" ] && [[ "$name" != *$PATTERN* ]]; then
    continue
  fi
  corpus=$(mktemp -d)
  # A seed directory beside the target, when there is one, starts the corpus.
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "== $name (${SECONDS_EACH}s)"
  if ! "build/fuzz/fuzz/$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="build/fuzz/findings/$name-" "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    tail -30 "build/fuzz/$name.log"
    echo "== $name FOUND A FAULT (log build/fuzz/$name.log)"
    status=1
  else
    grep -E "^Done|stat::number_of_executed_units" "build/fuzz/$name.log" | tail -1 || true
  fi
  rm -rf "$corpus"
done
exit $status
