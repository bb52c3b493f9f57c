#!/usr/bin/env bash
# Runs each test suite of the given test programs in one process, all its cases
# together, the way a suite listed in cmake/test-groups.txt runs under CTest, and
# prints one line a suite:
#   <program> <suite> <cases> <seconds> pass|FAIL|SKIPS
# A suite may be listed only when it passes here ("SKIPS": a case skipped itself,
# which a group would hide). Window test programs need DISPLAY set to a server
# of their own.
#
#   scripts/check-suite-groups.sh BUILD_DIR/path/to/program...   (JOBS=n at a time;
#   ONLY=file: only the suites named in that file, one a line)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-4}
[ $# -gt 0 ] || { echo "usage: $0 test-program..."; exit 2; }

# The environment scripts/test.sh gives the tests.
. scripts/sanitizer-env.sh
export KORVAN_SOURCE_DIR="$ROOT"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/suite-groups-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export WORK ROOT

run_suite() {
  local program=$1 suite=$2 cases=$3 log start status=pass
  log="$WORK/$(basename "$program")-${suite//\//_}.log"
  start=$(date +%s.%N)
  # Each suite in a directory of its own, as the tests' temporary files would be.
  mkdir -p "$log.tmp"
  if ! (cd "$(dirname "$program")" && TMPDIR="$log.tmp" timeout 1200 "$program" --gtest_filter="$suite.*") >"$log" 2>&1; then
    status=FAIL
    cp "$log" "$ROOT/build/suite-group-$(basename "$program")-${suite//\//_}.log" 2>/dev/null || true
  elif grep -q '^\[  SKIPPED \]' "$log"; then
    status=SKIPS
  fi
  rm -rf "$log.tmp"
  printf '%s %s %s %.1f %s\n' "$(basename "$program")" "$suite" "$cases" "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')" "$status"
}
export -f run_suite

for program in "$@"; do
  program=$(realpath "$program")
  # "Suite." lines (a type-parameterised one with a comment), then indented cases.
  "$program" --gtest_list_tests | awk -v p="$program" '
    /^[^ ]/ { if (s != "") print p, s, n; s = $1; sub(/\.$/, "", s); n = 0; next }
    /^  / { n++ }
    END { if (s != "") print p, s, n }'
done | if [ -n "${ONLY:-}" ]; then awk 'NR == FNR { keep[$1] = 1; next } $2 in keep' "$ONLY" -; else cat; fi | xargs -P "$JOBS" -L 1 bash -c 'run_suite "$@"' _
