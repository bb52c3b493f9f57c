#!/usr/bin/env bash
# Starts one test program for CTest once the machine has room for it. Every
# test program runs through this script (their CROSSCOMPILING_EMULATOR); with
# KORVAN_TEST_GATE unset, as in a plain ctest or gtest run, it only starts the
# program.
#
# scripts/test.sh sets KORVAN_TEST_GATE to a directory of its own. A test then
# starts while the machine's load (the last minute's average, rounded up as
# CTest rounds it) is below KORVAN_TEST_LOAD_LIMIT, and otherwise waits, in
# the order the tests came; but while fewer than KORVAN_TEST_FLOOR tests of the
# run are running, the first in line starts whatever the load. CTest's own
# load limit (--test-load) starts no test at all while the load stays above
# it, and a machine that other work keeps that busy would never see the run
# end.
#
# Tests started within the last 30 s count as load already: the minute's
# average shows a new test only slowly, and all those in line would otherwise
# start within seconds of each other.
#
# A test that waited says how long on its standard error. Its time limit,
# KORVAN_TEST_TIMEOUT seconds, counts from its start, not from its wait: CTest
# gets a limit longer than any wait, and a test that outlives its own is ended
# here (SIGTERM, then SIGKILL 30 s later) and fails.
set -u
gate=${KORVAN_TEST_GATE:-}
for argument; do
  # CTest lists a program's cases at its start: that is no test.
  [ "$argument" = --gtest_list_tests ] && gate=
done
if [ -z "$gate" ] || [ ! -d "$gate" ]; then
  exec "$@"
fi
limit=${KORVAN_TEST_LOAD_LIMIT:-$(nproc)}
floor=${KORVAN_TEST_FLOOR:-2}
timeout=${KORVAN_TEST_TIMEOUT:-600}

# A running test is a file "running.<pid>" holding the start time of that
# process (the kernel's, in clock ticks since boot: a pid taken again by
# another process later is not mistaken for the test) and the second it
# started. The kernel gives that start time as the reader's own boot clock
# reads it, and the test command's passes run at once in time namespaces whose
# boot clocks differ: the file holds it as the machine's own boot clock reads
# it, this namespace's offset taken off. Nothing below forks while it waits:
# on a crowded machine every process started costs.
ticks_per_second=$(getconf CLK_TCK 2>/dev/null || echo 100)
boot_offset=0
while read -r clock offset_seconds offset_nanoseconds; do
  [ "$clock" = boottime ] &&
    boot_offset=$(( offset_seconds * ticks_per_second + offset_nanoseconds * ticks_per_second / 1000000000 ))
done 2>/dev/null </proc/self/timens_offsets
start_time() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  set -- ${stat##*) }
  REPLY=$(( ${20} - boot_offset ))
}
# How many tests of the run are running (in now_running) and how many of them
# started within the last 30 s (in now_recent); forgets those that ended.
count_running() {
  local file pid ticks second now
  printf -v now '%(%s)T' -1
  now_running=0
  now_recent=0
  for file in "$gate"/running.*; do
    [ -e "$file" ] || continue
    pid=${file##*.}
    ticks=
    read -r ticks second 2>/dev/null <"$file"
    if start_time "$pid" && [ "$REPLY" = "$ticks" ]; then
      now_running=$((now_running + 1))
      [ $((now - second)) -lt 30 ] && now_recent=$((now_recent + 1))
    else
      rm -f "$file"
    fi
  done
}
# The last minute's load average, rounded up as CTest rounds it.
read_load() {
  local average
  read -r average _ </proc/loadavg
  now_load=${average%.*}
  [ "${average#*.}" != "${average}" ] && [ -n "${average#*.}" ] && [ "$(( 10#${average#*.} ))" -gt 0 ] &&
    now_load=$((now_load + 1))
  return 0
}

# Waiting tests queue by a ticket each; only the first in line may start.
exec 9>>"$gate/lock"
flock 9
ticket=0
read -r ticket 2>/dev/null <"$gate/tickets"
ticket=$((ticket + 1))
echo "$ticket" >"$gate/tickets"
echo $$ >"$gate/waiting.$ticket"
flock -u 9
began=$SECONDS
waits=0
while :; do
  flock 9
  first=$ticket
  for file in "$gate"/waiting.*; do
    [ -e "$file" ] || continue
    number=${file##*.}
    if [ "$number" -lt "$first" ]; then
      waiter=
      read -r waiter 2>/dev/null <"$file"
      if [ -n "$waiter" ] && [ -d "/proc/$waiter" ]; then
        first=$number
      else
        rm -f "$file"
      fi
    fi
  done
  if [ "$first" = "$ticket" ]; then
    count_running
    read_load
    if [ "$now_running" -lt "$floor" ] || [ $((now_load + now_recent)) -lt "$limit" ]; then
      rm -f "$gate/waiting.$ticket"
      start_time $$
      printf '%s %(%s)T\n' "$REPLY" -1 >"$gate/running.$$"
      flock -u 9
      break
    fi
  fi
  flock -u 9
  sleep 1
  waits=$((waits + 1))
done
exec 9>&-
if [ "$waits" -gt 0 ]; then
  echo "test gate: waited $((SECONDS - began)) s for the machine's load (last minute's average $now_load," \
    "$now_recent tests started in the last 30 s, against $limit; $now_running tests of the run running)" >&2
fi
exec timeout --verbose --kill-after=30 "$timeout" "$@"
