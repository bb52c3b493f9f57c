#!/usr/bin/env bash
# The program's memory under a crowd of slow readers of the whole audit trail:
# one logged-in system administrator reads the whole trail on many
# connections at once, each at a slow client's rate, first with the trail's
# answer made as it is sent and then, in the same run, built whole (the way it
# was before). Prints, for each, how many readers were answered and the
# resident memory at rest, at its highest while they read, and the difference.
# A colleague at another network reads the clock meanwhile (60 calls), and
# how many were served is printed too.
# Runs the real server and a real SQLite trail inside the logic's test program
# (a case that the test command never runs); with a sanitizer build the
# figures include the sanitizer's own bookkeeping, and the quarantine is set
# to nothing so that freed answers do not stay counted.
#   scripts/trail-readers-bench.sh [build dir, default build/test] [rows, 150000]
#     [readers, 60] [bytes a second each reader takes, 20480]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:-build/test}
TESTS="$BUILD/korvan-logic/korvan-logic-tests"
[ -x "$TESTS" ] || { echo "no $TESTS: build korvan-logic-tests first"; exit 2; }
. scripts/sanitizer-env.sh
export ASAN_OPTIONS="detect_leaks=0:fast_unwind_on_malloc=1:intercept_tls_get_addr=0:quarantine_size_mb=0"
export KORVAN_SOURCE_DIR="$ROOT"
export KORVAN_BENCH_ROWS=${2:-150000} KORVAN_BENCH_READERS=${3:-60} KORVAN_BENCH_BYTES_PER_SECOND=${4:-20480}
"$TESTS" --gtest_also_run_disabled_tests --gtest_filter='StreamedTrailReaders.DISABLED_Measure:WholeTrailReaders.DISABLED_Measure' \
  | grep -E '^trail-readers|FAILED|PASSED'
