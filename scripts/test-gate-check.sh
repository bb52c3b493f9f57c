#!/usr/bin/env bash
# Checks that the test gate holds a run's tests to its floor when they start in
# time namespaces whose boot clocks differ, as the test command's two passes do:
# with a floor of one test and no room by load, a second test waits until the
# first has ended, whichever clocks each runs under. Prints one line a case and
# fails when a second test started while the first ran. Needs time namespaces
# (root, or a user namespace).
#   scripts/test-gate-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
GATE_SCRIPT="$(pwd)/scripts/test-gate.sh"
in_clock() {
  local seconds=$1; shift
  if [ "$seconds" = machine ]; then "$@"; return; fi
  if unshare --fork --time --boottime="$seconds" true 2>/dev/null; then
    unshare --fork --time --boottime="$seconds" "$@"
  else
    unshare --user --map-root-user --fork --time --boottime="$seconds" "$@"
  fi
}
failed=0
for clocks in "machine machine" "20 20" "20 34560000" "34560000 20"; do
  read -r first second <<<"$clocks"
  dir=$(mktemp -d)
  export KORVAN_TEST_GATE="$dir/gate" KORVAN_TEST_LOAD_LIMIT=0 KORVAN_TEST_FLOOR=1 KORVAN_TEST_TIMEOUT=60
  mkdir "$KORVAN_TEST_GATE"
  in_clock "$first" bash "$GATE_SCRIPT" bash -c 'sleep 3; date +%s%N >"$1"' first "$dir/first-ended" 2>/dev/null &
  # The first is running before the second comes to the gate.
  for _ in $(seq 1 100); do compgen -G "$KORVAN_TEST_GATE/running.*" >/dev/null && break; sleep 0.05; done
  in_clock "$second" bash "$GATE_SCRIPT" bash -c 'date +%s%N >"$1"' second "$dir/second-started" 2>/dev/null
  wait
  if [ "$(cat "$dir/second-started")" -ge "$(cat "$dir/first-ended")" ]; then
    echo "boot clocks $first / $second: the second test waited for the first"
  else
    echo "boot clocks $first / $second: THE SECOND TEST STARTED WHILE THE FIRST RAN"
    failed=1
  fi
  rm -rf "$dir"
done
exit "$failed"
