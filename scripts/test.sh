#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
#
#   JOBS=n   parallel compile jobs (default: the number of CPUs)
#   TEST_JOBS=n  parallel tests at most (default: twice JOBS; fewer while the machine is busy)
#   XSERVERS=n  private X servers for the window tests (default: TEST_JOBS, at most 16)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
# Half of a test's time is spent waiting (on its timers, sockets, the X server
# and the processes it starts), so up to twice as many tests as processors keep
# the processors busy; but no test starts while the machine's load is above its
# processors (the test gate below), so on a machine other work keeps busy the
# run adds little to the crowd.
TEST_JOBS=${TEST_JOBS:-$(( JOBS * 2 ))}
XSERVERS=${XSERVERS:-$(( TEST_JOBS < 16 ? TEST_JOBS : 16 ))}

# Each step says how long it took, so that a slow run shows where its time went.
STEP_START=$SECONDS
step_done() { echo "== $1 took $((SECONDS - STEP_START)) s (run so far $SECONDS s)"; STEP_START=$SECONDS; }

bash scripts/install-deps.sh
step_done "checking the packages"
# The benchmarks are left out here: they measure release builds, and under the
# sanitizers they would only add compile and link time to every run.
# The tests are built with clang. Its sanitizers keep one check record per check
# where gcc keeps one per inlined copy of it (1.7 million in the logic tests),
# each registered at every start of a test program and scanned by the leak
# checker at its exit, and CTest starts a program per test: an empty start costs
# about half the processor time. With the precompiled headers a file also
# compiles in about half the time. The shipped program is built by gcc: the side
# build below builds the application with it and the run starts it once.
# A tree configured with another compiler is configured anew: CMake would drop
# the cached settings itself on the change, and with them the options given
# here, building the tests without the sanitizers.
if [ -f build/test/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' build/test/CMakeCache.txt; then
  rm -rf build/test/CMakeCache.txt build/test/CMakeFiles
fi
# Debug information is line tables only: the sanitizers' reports and a
# debugger's backtrace still name files and lines; a file compiles in about a
# tenth less time and the leak check at each test's exit, which symbolises the
# allocations it matches against the suppressions, reads far less.
# The libraries compile in batches of files (521 CPU-s against 1,201 file by
# file); the tests' files compile one by one.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DKORVAN_SANITIZE=ON -DKORVAN_BENCH=OFF \
  -DKORVAN_UNITY_LIBRARIES=ON
cmake --build build/test -j"$JOBS"
step_done "the sanitizer build"

. scripts/sanitizer-env.sh

# Window tests run in parallel, each on one of a pool of private X servers: CTest
# hands every window test one "xserver" slot, and the test takes the display of
# that server. The display numbers are claimed with a lock directory each, so
# runs beside each other never share a server.
XVFB_PIDS=()
LOCKS=()
TEST_TMP=
SIDE_PIDS=()
LATE_PID=
cleanup() {
  for pid in "${SIDE_PIDS[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  # The late pass may have ended already: a failed kill must not end the
  # cleanup (errexit) and leave the X servers, their locks and the files.
  if [ -n "$LATE_PID" ]; then kill -- -"$LATE_PID" 2>/dev/null || true; fi
  for pid in "${XVFB_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for lock in "${LOCKS[@]}"; do rmdir "$lock" 2>/dev/null || true; done
  [ -n "$TEST_TMP" ] && rm -rf "$TEST_TMP"
  [ -n "${LATE_TMP:-}" ] && rm -rf "$LATE_TMP"
  [ -n "${KORVAN_TEST_GATE:-}" ] && rm -rf "$KORVAN_TEST_GATE"
  return 0
}
trap cleanup EXIT
SPEC="$ROOT/build/test/xservers.json"
entries=""
n=300
while [ ${#XVFB_PIDS[@]} -lt "$XSERVERS" ] && [ "$n" -lt 600 ]; do
  n=$((n + 1))
  if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || ! mkdir "/tmp/.korvan-xlock-$n" 2>/dev/null; then
    continue
  fi
  LOCKS+=("/tmp/.korvan-xlock-$n")
  Xvfb ":$n" -screen 0 320x240x24 -nolisten tcp >/dev/null 2>&1 &
  XVFB_PIDS+=($!)
  entries="$entries${entries:+,}{\"id\": \"x$n\", \"slots\": 1}"
done
cat > "$SPEC" <<JSON
{"version": {"major": 1, "minor": 0},
 "local": [{"xserver": [$entries]}]}
JSON
# Give the servers a moment to accept connections before the first window test.
for i in $(seq 1 50); do
  ready=1
  for lock in "${LOCKS[@]}"; do
    [ -e "/tmp/.X11-unix/X${lock##*-}" ] || ready=0
  done
  [ "$ready" = 1 ] && break
  sleep 0.1
done
unset DISPLAY

# The tests' files go to a memory file system when there is one: the audit
# trail and settings tests sync their files hundreds of times, and on a disk
# other builds keep busy each sync can take a good part of a second. A process
# killed mid-write leaves the same files either way.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TEST_TMP=$(mktemp -d /dev/shm/korvan-tests-XXXXXX)
  export TMPDIR="$TEST_TMP"
fi

# The side builds (the application with gcc, the compiler it ships with, and
# the fuzz targets with clang) need nothing from the tests: they run beside them
# at the lowest priority, on the processor time the tests leave idle while they
# wait on timers and sockets, with half the jobs to leave the tests their memory.
# Once the tests are done they go on at normal priority.
# The gcc build keeps only line tables for its debug information: enough for the
# sanitizers' reports to name files and lines, for less compile time. It also
# compiles its files in batches (a unity build: the headers each file reads are
# parsed once a batch), less than half the processor time; names local to a
# file therefore must not repeat in another file of the same library. The tests'
# own build compiles the libraries in the same batches and each test file
# alone: a library file that misses an include passes both when an earlier
# file of its batch has it, and fails in the run command's build, which
# compiles file by file. The last side step therefore compiles each library
# file alone, for its syntax only (scripts/include-check.py).
SIDE_LOG="$ROOT/build/side-builds.log"
# Half the jobs in all: a quarter each to the two builds, one to the check.
SIDE_HALF=$(( JOBS > 3 ? JOBS / 4 : 1 ))
SIDE_JOBS=$(( 2 * SIDE_HALF + 1 ))
# Each side build runs in a session of its own: where the kernel shares the
# processors between sessions first (autogroup, on by default in Debian), a
# busy machine gives each session about one processor's share whatever its
# jobs, and the three builds need nothing of each other. Their priority only
# counts against the tests where processors are shared by process.
SIDE_PIDS=()
start_side_build() {
  setsid nice -n 19 bash -c "set -e; $2" "side-build-$1" >>"$SIDE_LOG" 2>&1 &
  SIDE_PIDS+=($!)
}
: >"$SIDE_LOG"
export KORVAN_INCLUDE_CHECK_PASSED="$ROOT/build/include-check-passed.txt"
: >"$KORVAN_INCLUDE_CHECK_PASSED"
start_side_build gcc "cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON \
    -DKORVAN_SANITIZE=ON -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF >/dev/null
  cmake --build build/gcc -j$SIDE_HALF --target korvan-app korvan-logic-resources"
start_side_build fuzz "FUZZ_JOBS=$SIDE_HALF FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh"
start_side_build include-check "python3 scripts/include-check.py build/test 1"

# CTest starts every test through scripts/test-gate.sh: a test waits while the
# machine's load (the last minute's average) is at or above its processors and
# the side builds' jobs (they run at the lowest priority and yield to the
# tests), except that half as many tests as processors, and at least two, run
# whatever the load, so that a run ends on a machine other work keeps busy.
# CTest's own load limit (--test-load) starts no test at all while the load
# stays above it. Each test's time limit counts from its start, after its
# wait: KORVAN_TEST_TIMEOUT seconds, ended by the gate; CTest's own limit only
# catches a wait gone wrong.
export KORVAN_TEST_GATE
KORVAN_TEST_GATE=$(mktemp -d "${TEST_TMP:-/tmp}/korvan-test-gate-XXXXXX")
export KORVAN_TEST_LOAD_LIMIT=$(( JOBS + SIDE_JOBS ))
export KORVAN_TEST_FLOOR=$(( JOBS / 2 > 2 ? JOBS / 2 : 2 ))
# 900 s: at a load of 40 to 50 from two other builds the slowest tests (half a
# minute to a minute on a quiet machine) took up to 424 s after their wait.
export KORVAN_TEST_TIMEOUT=900

# The pass at 400 days (below) runs from a directory of its own whose only
# content names the tests' build: the same tests in the same working
# directories, with CTest's own records (its log, the tests' times) apart, so
# that the two passes can run at once without writing the same files.
LATE="$ROOT/build/test-late"
mkdir -p "$LATE"
echo "subdirs(\"$ROOT/build/test\")" >"$LATE/CTestTestfile.cmake"
# The slowest tests start first, so that the parallel jobs end together. A
# fresh build has no times of its own yet: it starts from the committed ones
# (scripts/test-costs.txt, "<test> <seconds>" a line); later runs keep their own.
# A suite that runs as one test ("<Suite>.*", cmake/test-groups.txt) costs what
# its cases cost together, and each of its k shards ("<Suite>.*/<i>of<k>") a
# k-th of that, whichever way the table last saw the suite run.
for tests in "$ROOT/build/test" "$LATE"; do
  COSTS="$tests/Testing/Temporary/CTestCostData.txt"
  if [ ! -s "$COSTS" ] && [ -f "$ROOT/scripts/test-costs.txt" ]; then
    mkdir -p "$(dirname "$COSTS")"
    { awk -f "$ROOT/scripts/seed-test-costs.awk" "$ROOT/scripts/test-costs.txt" "$ROOT/cmake/test-groups.txt"; echo "---"; } > "$COSTS"
  fi
done
cd build/test
# The monotonic and boot clocks count from the machine's start: a few seconds
# on a machine just started (where a new user or a CI run may well begin), months
# on one that has run long. A test that mixes such a clock with a stamp of its
# own passes on one and fails on the other, so every test runs with those
# clocks reading 20 s, and the tests without windows once more with them
# reading 400 days, each pass in a time namespace of its own (as root, else
# inside a user namespace). The wall clock is left alone: a time namespace does
# not move it. The machine's own clocks lie between the two, and a third pass
# on them would cost a machine of two cores another five minutes or more. Where
# no time namespace can be made, the tests run once, on the machine's clocks.
in_time_namespace() {
  local seconds=$1; shift
  local monotonic boot
  monotonic=$(python3 -c 'import time; print(int(time.clock_gettime(time.CLOCK_MONOTONIC)))')
  boot=$(python3 -c 'import time; print(int(time.clock_gettime(time.CLOCK_BOOTTIME)))')
  local offsets=(--monotonic=$((seconds - monotonic)) --boottime=$((seconds - boot)))
  if unshare --fork --time "${offsets[@]}" true 2>/dev/null; then
    unshare --fork --time "${offsets[@]}" "$@"
  elif unshare --user --map-root-user --fork --time "${offsets[@]}" true 2>/dev/null; then
    unshare --user --map-root-user --fork --time "${offsets[@]}" "$@"
  else
    return 125
  fi
}
TESTS=(ctest -j"$TEST_JOBS" --timeout $(( KORVAN_TEST_TIMEOUT + 3600 )) --output-on-failure)
LATE_SECONDS=$((400 * 86400))
if ! in_time_namespace 20 true; then
  echo "== no time namespace can be made here: the tests run once, on the machine's own clocks"
  "${TESTS[@]}" --resource-spec-file "$SPEC"
  step_done "the tests"
else
  # The test programs list their cases once, before the passes: each pass
  # would otherwise list them at its start, both rewriting the same lists.
  ctest -N >/dev/null
  # The pass at 400 days runs beside the first from the start, not after it:
  # on a busy machine the first pass's last tests (the window tests, slowed
  # most) would otherwise run on while the processors they leave wait for
  # them. Both passes start their tests through the one test gate, so together
  # they run no more tests at once than one pass would. It runs in a session
  # of its own, with files of its own (TMPDIR), its output kept in a log of its
  # own and printed once it ends: the kernel's scheduler shares the processors
  # among sessions first, so beside other work the pass gets a share of its
  # own, as the side builds do, instead of splitting the first pass's.
  LATE_LOG="$ROOT/build/tests-late.log"
  LATE_TMP=$(mktemp -d "${TMPDIR:-/tmp}/korvan-tests-late-XXXXXX")
  export -f in_time_namespace
  TMPDIR="$LATE_TMP" setsid bash -c 'cd "$1" && shift && in_time_namespace "$@"' late "$LATE" \
    "$LATE_SECONDS" "${TESTS[@]}" -LE window >"$LATE_LOG" 2>&1 &
  LATE_PID=$!
  status=0
  in_time_namespace 20 "${TESTS[@]}" --resource-spec-file "$SPEC" || status=$?
  if [ "$status" != 0 ]; then
    echo "== tests failed with the machine's clocks reading 20 s since its start"
    exit "$status"
  fi
  step_done "the tests, the machine up for 20 s"
  status=0
  wait "$LATE_PID" || status=$?
  LATE_PID=
  cat "$LATE_LOG"
  if [ "$status" != 0 ]; then
    echo "== tests failed with the machine's clocks reading $LATE_SECONDS s since its start"
    exit "$status"
  fi
  step_done "the tests without windows, the machine up for $LATE_SECONDS s (begun beside the first pass)"
fi

cd "$ROOT"
# Still building: raised to normal priority where they run, so that what is in
# flight is kept (on a machine where processes, not sessions, share the
# processors, the lowest priority would get no time at all beside other work).
for pid in "${SIDE_PIDS[@]}"; do
  kill -0 "$pid" 2>/dev/null && renice -n 0 -g "$pid" >/dev/null 2>&1 || true
done
side_failed=
for pid in "${SIDE_PIDS[@]}"; do
  wait "$pid" || side_failed=1
done
SIDE_PIDS=()
if [ -n "$side_failed" ]; then
  tail -50 "$SIDE_LOG"
  echo "the side builds failed (log: $SIDE_LOG)"
  exit 1
fi
step_done "waiting for the side builds"
# The application as gcc builds it, started once under the sanitizers: the two
# compilers lay out objects differently, and some faults show only in one.
bash scripts/start-once.sh build/gcc
step_done "the gcc start"

# Every libFuzzer target in fuzz/ runs for 20 seconds (built beside the tests),
# all at once: they share the processors instead of queueing for them.
FUZZ_RUN_JOBS=64 bash scripts/fuzz.sh 20
step_done "the fuzz targets"
