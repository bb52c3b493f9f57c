#!/usr/bin/env bash
# Writes scripts/test-costs.txt from the times of the last full test run in a
# build directory (CTest keeps them in Testing/Temporary/CTestCostData.txt).
# scripts/test.sh seeds a fresh build with that file, so that the slowest tests
# start first even on a clean clone. Run it after a whole-suite run, ideally
# on a machine as busy as the one CI runs on. A test's time there includes its
# wait at the test gate (scripts/test-gate.sh prints it in the test's output):
# on a machine so busy that the gate held tests back, the table is skewed.
#
#   scripts/update-test-costs.sh [build dir]   (default build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/test}
DATA="$BUILD/Testing/Temporary/CTestCostData.txt"
[ -s "$DATA" ] || { echo "no test times in $DATA: run the whole suite first"; exit 1; }
# "<name> <runs> <average seconds>" up to the "---" line; tests under a second
# are left out (their order does not matter), the rest go slowest first.
# CTest keeps the times of tests that no longer exist (a suite now run as one
# test, a case renamed): only the tests the build has now are kept.
CURRENT=$(mktemp)
trap 'rm -f "$CURRENT"' EXIT
(cd "$BUILD" && ctest -N) | sed -n 's/^ *Test *#[0-9]*: //p' > "$CURRENT"
[ -s "$CURRENT" ] || { echo "no tests listed in $BUILD"; exit 1; }
awk '$0 == "---" { exit } NF == 3 && $3 >= 1 { printf "%s %.1f\n", $1, $3 }' "$DATA" |
  awk 'NR == FNR { current[$1] = 1; next } $1 in current' "$CURRENT" - |
  sort -k2,2nr > scripts/test-costs.txt
echo "$(wc -l < scripts/test-costs.txt) tests of a second or more in scripts/test-costs.txt"
