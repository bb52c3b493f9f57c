#!/usr/bin/env bash
# Kills a process saving settings many times over and checks after each kill
# that no waiting value was approved, no file is torn and the tree was not reset.
# The test suite runs the same check with a few tens of kills; this runs more.
#
#   scripts/settings-crash-loop.sh [kills] [build dir]   (defaults: 1000, build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
KILLS=${1:-1000}
BUILD=${2:-build/test}
cmake --build "$BUILD" --target korvan-logic-tests >/dev/null
. scripts/sanitizer-env.sh
export KORVAN_SETTINGS_CRASH_KILLS="$KILLS"
start=$(date +%s)
"$BUILD/korvan-logic/korvan-logic-tests" \
  --gtest_filter='SettingsCrashTest.KilledSavesNeverApproveAWaitingValueTearAFileOrResetTheTree' |
  grep -E "^kills|OK \]|FAILED"
echo "time $(( $(date +%s) - start )) s"
