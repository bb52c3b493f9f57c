#!/usr/bin/env bash
# Stops the audit trail's deletion and reset at every one of their file calls
# (the suite stops at a sample of them, another each run) and checks the next
# start after each; prints how many calls each walked.
#
#   scripts/trail-crash-points.sh [seed] [build dir]   (default: every call, build/test)
# With a seed, walks the sample the suite drew with it (the suite prints it).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SEED=${1:-}
BUILD=${2:-build/test}
cmake --build "$BUILD" --target korvan-logic-tests >/dev/null
. scripts/sanitizer-env.sh
if [ -n "$SEED" ]; then
  export KORVAN_TRAIL_CRASH_SEED="$SEED"
else
  export KORVAN_TRAIL_CRASH_POINTS=all
fi
start=$(date +%s)
"$BUILD/korvan-logic/korvan-logic-tests" --gtest_filter='TrailCrashPointTest.*' |
  grep -E "stopped at|crashes|OK \]|FAILED"
echo "time $(( $(date +%s) - start )) s"
