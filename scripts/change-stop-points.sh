#!/usr/bin/env bash
# Stops each changing route of the settings, the users, the site and the clock
# at every file call of its save, its journal and its record, and at each clock
# it sets (killed there, and separately with the medium failing there) and checks that the next start and the rows agree
# (the suite stops at a sample of the calls, another each run); prints how many
# calls each route made and how many it stopped at.
#
#   scripts/change-stop-points.sh [seed] [build dir]   (default: every call, build/test)
# With a seed, walks the sample the suite drew with it (the suite prints it).
set -euo pipefail
cd "$(dirname "$0")/.."
SEED=${1:-}
BUILD=${2:-build/test}
cmake --build "$BUILD" --target korvan-logic-tests >/dev/null
. scripts/sanitizer-env.sh
if [ -n "$SEED" ]; then
  export KORVAN_CHANGE_STOP_SEED="$SEED"
else
  export KORVAN_CHANGE_STOP_ALL=1
fi
start=$(date +%s)
"$BUILD/korvan-logic/korvan-logic-tests" --gtest_filter='ChangeAndRowsTest.AtEveryCall*' |
  grep -E "stop points|stopped at|OK \]|FAILED"
echo "time $(( $(date +%s) - start )) s"
