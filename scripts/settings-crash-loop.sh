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
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=1:strict_string_checks=1:intercept_tls_get_addr=0:quarantine_size_mb=32"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export KORVAN_SETTINGS_CRASH_KILLS="$KILLS"
start=$(date +%s)
"$BUILD/korvan-logic/korvan-logic-tests" \
  --gtest_filter='SettingsCrashTest.KilledSavesNeverApproveAWaitingValueTearAFileOrResetTheTree' |
  grep -E "^kills|OK \]|FAILED"
echo "time $(( $(date +%s) - start )) s"
